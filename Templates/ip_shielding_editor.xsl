<?xml version="1.0" encoding="UTF-8"?>
<!-- One IP shield pair, new or as the list's link passes it: a domain and
     the address or pattern its mail may come from. rule_pages.js posts it
     to ip_shielding with Save=1 and goes back there. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$IP shield$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="q" select="Document/URLPARAMETERS"/>
    <form id="qm-ipshield-form" class="qm-form" data-qm-ipid="{$q/IPID}">
      <xsl:call-template name="qm-token-field"/>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-ipshield-domain</xsl:with-param><xsl:with-param name="name">domainname</xsl:with-param><xsl:with-param name="label">[$Domain$]</xsl:with-param><xsl:with-param name="value" select="$q/DOMAINNAME"/><xsl:with-param name="required">1</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-ipshield-ip</xsl:with-param><xsl:with-param name="name">ip</xsl:with-param><xsl:with-param name="label">[$Address or pattern$]</xsl:with-param><xsl:with-param name="value" select="$q/IP"/><xsl:with-param name="required">1</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-ipshield-comment</xsl:with-param><xsl:with-param name="name">comments</xsl:with-param><xsl:with-param name="label">[$Comment$]</xsl:with-param><xsl:with-param name="value" select="$q/COMMENTS"/></xsl:call-template>
      <div class="qm-actions"><button type="submit" class="qm-button">[$Save$]</button></div>
    </form>
    <p><a href="Quillmere.dll?view=ip_shielding">[$Back to the list$]</a></p>
  </xsl:template>
</xsl:stylesheet>
