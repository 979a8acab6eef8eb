<?xml version="1.0" encoding="UTF-8"?>
<!-- The rows of the content filter list alone, which the list page loads
     into its place. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="content_filter_list.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Content filters$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-rows">
      <xsl:call-template name="qm-cf-rows"/>
    </div>
  </xsl:template>
</xsl:stylesheet>
