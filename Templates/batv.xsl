<?xml version="1.0" encoding="UTF-8"?>
<!-- Bounce address tag validation and its keys (global). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Bounce address tags$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-settings-page">
      <xsl:with-param name="actions">
        <xsl:call-template name="qm-settings-action">
          <xsl:with-param name="id">qm-batv-rotate</xsl:with-param>
          <xsl:with-param name="action">RotateKey</xsl:with-param>
          <xsl:with-param name="label">[$Make a new key now$]</xsl:with-param>
          <xsl:with-param name="done">[$A new key was made.$]</xsl:with-param>
        </xsl:call-template>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
