<?xml version="1.0" encoding="UTF-8"?>
<!-- The rules list's rows alone, for reloading the table. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="rules/scripts.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Rules$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-rows"><xsl:call-template name="qm-script-rows"/></div>
  </xsl:template>
</xsl:stylesheet>
