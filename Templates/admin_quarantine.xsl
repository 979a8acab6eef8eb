<?xml version="1.0" encoding="UTF-8"?>
<!-- Frame of a message list; message_log.js fetches its rows from admin_quarantine_ajax. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="messages/frame.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Administrators' quarantine$]</xsl:with-param>
      <xsl:with-param name="scripts">message_log.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-msg-frame">
      <xsl:with-param name="rows">admin_quarantine_ajax</xsl:with-param>
      <xsl:with-param name="actions">Release Delete MarkAsJunk MarkAsNotJunk</xsl:with-param>
      <xsl:with-param name="bulk">DeleteAll</xsl:with-param>
      <xsl:with-param name="stateFilter" select="false()"/>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
