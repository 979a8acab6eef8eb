<?xml version="1.0" encoding="UTF-8"?>
<!-- Updates of the antivirus signatures (global). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Virus updates$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-settings-page">
      <xsl:with-param name="actions">
        <xsl:call-template name="qm-settings-action">
          <xsl:with-param name="id">qm-virus-update</xsl:with-param>
          <xsl:with-param name="action">DoUpdate</xsl:with-param>
          <xsl:with-param name="label">[$Update the signatures now$]</xsl:with-param>
          <xsl:with-param name="done">[$The signatures were updated.$]</xsl:with-param>
        </xsl:call-template>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
