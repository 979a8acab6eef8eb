<?xml version="1.0" encoding="UTF-8"?>
<!-- A domain's own logo images (or the global ones): the two images as the
     log-on page and the header show them, an upload form for each, and the
     removal of the domain's images. For the global images also the domains
     that have their own. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-domain" select="/root/Settings/@domain"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Logo images$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:choose>
      <xsl:when test="not(Settings)">
        <p><a href="Quillmere.dll?view=custom_style_editor">[$Logo images$]</a></p>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="own" select="HasCustomDomainStyle = 'YES' or Deviates = 'YES'"/>
        <xsl:if test="$own">
          <p id="qm-style-state">[$Own images are in use.$]</p>
        </xsl:if>
        <xsl:call-template name="qm-logo-form"><xsl:with-param name="type">0</xsl:with-param><xsl:with-param name="label">[$Logo$]</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-logo-form"><xsl:with-param name="type">1</xsl:with-param><xsl:with-param name="label">[$Small logo$]</xsl:with-param></xsl:call-template>
        <xsl:if test="$own">
          <p>
            <a class="qm-button" id="qm-style-reset">
              <xsl:attribute name="href"><xsl:call-template name="qm-action-href"><xsl:with-param name="href">Quillmere.dll?view=custom_style_editor&amp;domain=<xsl:value-of select="$qm-domain"/>&amp;resetDomainDeviation=0</xsl:with-param></xsl:call-template></xsl:attribute>
              [$Use the default images$]
            </a>
          </p>
        </xsl:if>
        <xsl:if test="Deviants">
          <section aria-labelledby="qm-style-deviants">
            <h2 id="qm-style-deviants">[$Domains with their own images$]</h2>
            <ul id="qm-style-deviant-list">
              <xsl:for-each select="Deviants/Domain">
                <li><a href="Quillmere.dll?view=custom_style_editor&amp;domain={@id}"><xsl:value-of select="Name"/></a></li>
              </xsl:for-each>
            </ul>
          </section>
        </xsl:if>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The image of one type with its upload form; the token travels in the
       address, since a multipart form's fields are no parameters. -->
  <xsl:template name="qm-logo-form">
    <xsl:param name="type"/>
    <xsl:param name="label"/>
    <section class="qm-logo" aria-labelledby="qm-logo-{$type}">
      <h2 id="qm-logo-{$type}"><xsl:copy-of select="$label"/></h2>
      <p><img id="qm-logo-image-{$type}" src="Quillmere.dll?view=custom_file&amp;type={$type}&amp;domain={$qm-domain}" alt=""/></p>
      <form class="qm-form" method="post" enctype="multipart/form-data">
        <xsl:attribute name="action"><xsl:call-template name="qm-action-href"><xsl:with-param name="href">Quillmere.dll?view=custom_style_editor&amp;type=<xsl:value-of select="$type"/>&amp;domain=<xsl:value-of select="$qm-domain"/></xsl:with-param></xsl:call-template></xsl:attribute>
        <div class="qm-field">
          <label for="qm-logo-file-{$type}">[$Image file (PNG, GIF or JPEG, at most 1 MB)$]</label>
          <input type="file" id="qm-logo-file-{$type}" name="CustomLogoImage" accept=".png,.gif,.jpg,.jpeg,.jpe" required="required"/>
        </div>
        <div class="qm-actions">
          <button type="submit" class="qm-button" id="qm-logo-upload-{$type}">[$Upload$]</button>
        </div>
      </form>
    </section>
  </xsl:template>
</xsl:stylesheet>
