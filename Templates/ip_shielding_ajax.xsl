<?xml version="1.0" encoding="UTF-8"?>
<!-- The IP shield's pairs alone, for reloading the table. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="rules/shield.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Shielded domains$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-rows"><xsl:call-template name="qm-shield-rows"/></div>
  </xsl:template>
</xsl:stylesheet>
