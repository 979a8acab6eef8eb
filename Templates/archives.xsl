<?xml version="1.0" encoding="UTF-8"?>
<!-- The archive views: the server keeps no archive of its own to list. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Archives$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <p id="qm-no-archives">[$There are no archives to show.$]</p>
  </xsl:template>
</xsl:stylesheet>
