<?xml version="1.0" encoding="UTF-8"?>
<!-- Landing page of the section "Logs": its pages by the caller's rights. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/landing.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Logs$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <ul class="qm-landing" id="qm-landing">
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">logfile_list</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Log files$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">logs_config</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Log settings$]</xsl:with-param></xsl:call-template>
    </ul>
  </xsl:template>
</xsl:stylesheet>
