<?xml version="1.0" encoding="UTF-8"?>
<!-- The outbreak-protection add-on's sections; without the add-on only a note. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Outbreak protection$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js spam_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:choose>
      <xsl:when test="/root/OutbreakProtectionInstalled = '0'">
        <p id="qm-outbreak-missing">[$Outbreak protection is not installed.$]</p>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="qm-settings-page"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
