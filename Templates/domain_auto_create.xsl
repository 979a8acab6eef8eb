<?xml version="1.0" encoding="UTF-8"?>
<!-- Automatic domain creation at log-on (global): needs a verification
     source for all domains. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Automatic domain creation$]</xsl:with-param>
      <xsl:with-param name="scripts">server_config.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="value" select="Settings[@type = 'Domain']/Setting[Name = 'AutoCreate']/Value"/>
    <form class="qm-form" id="qm-auto-create" method="post" action="Quillmere.dll?view=domain_auto_create&amp;POSTXML=1"
          data-saved="[$Settings saved.$]">
      <div class="qm-field qm-field-check">
        <input type="checkbox" id="qm-auto-create-box" name="AutoCreate" value="1">
          <xsl:if test="translate(substring($value, 1, 1), 'y', 'Y') = 'Y' or substring($value, 1, 1) = '1'">
            <xsl:attribute name="checked">checked</xsl:attribute>
          </xsl:if>
        </input>
        <label for="qm-auto-create-box">[$Create a domain and its user when a verification source accepts an unknown log-on$]</label>
      </div>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
      </div>
    </form>
  </xsl:template>
</xsl:stylesheet>
