<?xml version="1.0" encoding="UTF-8"?>
<!-- The whole stored configuration at a glance: domains, each run of
     settings rows (one section of one domain) and the filter scripts, with
     a link that downloads the same document as a file. The settings read
     in words from their descriptions: sections by title, each setting by
     its label with its key as a hint, its value in words; a setting
     without description by its key and its value as stored. Secrets come
     masked. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/setting_words.xsl"/>

  <!-- The runs of settings and their titles, to list them by title. -->
  <xsl:variable name="qm-config-runs" select="/root/Settings"/>
  <xsl:variable name="qm-config-titles">
    <xsl:for-each select="$qm-config-runs">
      <run at="{position()}"><xsl:call-template name="qm-section-title"/></run>
    </xsl:for-each>
  </xsl:variable>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Configuration$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <p><a id="qm-config-download" class="qm-button" href="Quillmere.dll?view=config&amp;Download=1">[$Download$]</a></p>
    <section aria-labelledby="qm-config-domains">
      <h2 id="qm-config-domains">[$Domains$]</h2>
      <table class="qm-table" id="qm-config-domain-table">
        <thead><tr><th scope="col">[$Name$]</th><th scope="col">[$Users$]</th></tr></thead>
        <tbody>
          <xsl:for-each select="Domains/Domain">
            <tr data-domain="{@id}"><td><xsl:value-of select="Name"/></td><td><xsl:value-of select="@users"/></td></tr>
          </xsl:for-each>
        </tbody>
      </table>
    </section>
    <section aria-labelledby="qm-config-settings">
      <h2 id="qm-config-settings">[$Settings$]</h2>
      <!-- Sections by their titles, whatever the case and leaving out the
           marks of the language texts, which a title may still carry here;
           one section's runs keep their order (the global one first). -->
      <xsl:for-each select="exsl:node-set($qm-config-titles)/run">
        <xsl:sort select="translate(., 'ABCDEFGHIJKLMNOPQRSTUVWXYZ$[]', 'abcdefghijklmnopqrstuvwxyz')"/>
        <xsl:apply-templates select="$qm-config-runs[position() = current()/@at]" mode="qm-config-run"/>
      </xsl:for-each>
    </section>
    <section aria-labelledby="qm-config-scripts">
      <h2 id="qm-config-scripts">[$Scripts$]</h2>
      <table class="qm-table" id="qm-config-script-table">
        <thead>
          <tr><th scope="col">[$Name$]</th><th scope="col">[$Enabled$]</th><th scope="col">[$Scripts$]</th></tr>
        </thead>
        <tbody>
          <xsl:for-each select="Scripts/Script">
            <tr data-editor="{@editor}" data-owner="{@domainid}" data-event="{@event}">
              <th scope="row"><xsl:value-of select="Name"/></th>
              <td><xsl:choose><xsl:when test="@enabled = '1'">[$Yes$]</xsl:when><xsl:otherwise>[$No$]</xsl:otherwise></xsl:choose></td>
              <td><pre class="qm-script"><xsl:value-of select="Script"/></pre></td>
            </tr>
          </xsl:for-each>
        </tbody>
      </table>
    </section>
  </xsl:template>

  <!-- The settings of one run (one section of one domain) as a table: each
       setting by its label with its key as a hint, its value in words. -->
  <xsl:template match="Settings" mode="qm-config-run">
    <xsl:variable name="domain" select="@domain"/>
    <xsl:variable name="in" select="$qm-described/section[@name = current()/@type]"/>
    <table class="qm-table qm-config-run" data-section="{@type}" data-domain="{@domain}">
      <caption>
        <xsl:call-template name="qm-section-title"/>
        <xsl:text> - </xsl:text>
        <xsl:choose>
          <xsl:when test="@domain = '0'">[$Global$]</xsl:when>
          <xsl:when test="/root/Domains/Domain[@id = $domain]"><xsl:value-of select="/root/Domains/Domain[@id = $domain]/Name"/></xsl:when>
          <xsl:otherwise><xsl:value-of select="@domain"/></xsl:otherwise>
        </xsl:choose>
      </caption>
      <thead><tr><th scope="col">[$Setting$]</th><th scope="col">[$Value$]</th></tr></thead>
      <tbody>
        <!-- In the order of the descriptions: own settings, shared
             ones, then those without description. -->
        <xsl:for-each select="Setting">
          <xsl:sort data-type="number" select="count($in/setting[@name = current()/Name]/preceding-sibling::setting) + 1000 * not($in/setting[@name = current()/Name])"/>
          <xsl:sort data-type="number" select="string-length(substring-before(concat(' ', $in/@shared, ' '), concat(' ', Name, ' '))) + 1000 * not(contains(concat(' ', $in/@shared, ' '), concat(' ', Name, ' ')))"/>
          <xsl:variable name="found">
            <xsl:call-template name="qm-setting-description">
              <xsl:with-param name="section" select="string(../@type)"/>
              <xsl:with-param name="name" select="string(Name)"/>
            </xsl:call-template>
          </xsl:variable>
          <xsl:variable name="d" select="exsl:node-set($found)/*"/>
          <tr data-setting="{Name}">
            <th scope="row">
              <xsl:choose>
                <xsl:when test="$d">
                  <span class="qm-setting-label"><xsl:value-of select="$d/@label"/></span>
                  <xsl:text> </xsl:text>
                  <xsl:call-template name="qm-setting-key"/>
                </xsl:when>
                <xsl:otherwise><code class="qm-setting-key"><xsl:value-of select="Name"/></code></xsl:otherwise>
              </xsl:choose>
            </th>
            <td>
              <xsl:call-template name="qm-setting-words">
                <xsl:with-param name="d" select="$d"/>
                <xsl:with-param name="value" select="string(Value)"/>
              </xsl:call-template>
            </td>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
  </xsl:template>
</xsl:stylesheet>
