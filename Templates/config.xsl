<?xml version="1.0" encoding="UTF-8"?>
<!-- The whole stored configuration at a glance: domains, each run of
     settings rows (one section of one domain) and the filter scripts, with
     a link that downloads the same document as a file. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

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
      <xsl:for-each select="Settings">
        <xsl:variable name="domain" select="@domain"/>
        <table class="qm-table qm-config-run" data-section="{@type}" data-domain="{@domain}">
          <caption>
            <xsl:value-of select="@type"/>
            <xsl:text> - </xsl:text>
            <xsl:choose>
              <xsl:when test="@domain = '0'">[$Global$]</xsl:when>
              <xsl:when test="/root/Domains/Domain[@id = $domain]"><xsl:value-of select="/root/Domains/Domain[@id = $domain]/Name"/></xsl:when>
              <xsl:otherwise><xsl:value-of select="@domain"/></xsl:otherwise>
            </xsl:choose>
          </caption>
          <thead><tr><th scope="col">[$Name$]</th><th scope="col">[$Value$]</th></tr></thead>
          <tbody>
            <xsl:for-each select="Setting">
              <tr><th scope="row"><xsl:value-of select="Name"/></th><td><xsl:value-of select="Value"/></td></tr>
            </xsl:for-each>
          </tbody>
        </table>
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
</xsl:stylesheet>
