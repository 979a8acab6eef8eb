<?xml version="1.0" encoding="UTF-8"?>
<!-- Landing page of the section "Message queues": its pages by the caller's rights. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/landing.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Message queues$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <ul class="qm-landing" id="qm-landing">
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">message_log</xsl:with-param><xsl:with-param name="level">admin</xsl:with-param><xsl:with-param name="text">[$Message log$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">remote_message_queue</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Remote delivery queue$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">holding_queue</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Holding queue$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">bad_message_queue</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Bad message queue$]</xsl:with-param></xsl:call-template>
    </ul>
  </xsl:template>
</xsl:stylesheet>
