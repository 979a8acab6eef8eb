<?xml version="1.0" encoding="UTF-8"?>
<!-- Attachments whose messages are refused or quarantined. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Attachment filtering$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="filter" select="Settings[@type = 'AttachmentFilter']"/>
    <xsl:call-template name="qm-settings-page">
      <xsl:with-param name="skip">,Block,Quarantine,</xsl:with-param>
      <xsl:with-param name="extra">
        <fieldset class="qm-fieldset" id="qm-attachment-lists">
          <legend>[$Attachment names and patterns$]</legend>
          <xsl:call-template name="qm-settings-list">
            <xsl:with-param name="id">qm-attachments-block</xsl:with-param>
            <xsl:with-param name="name">AttachmentsToBlock</xsl:with-param>
            <xsl:with-param name="label">[$Attachments to refuse, one a line$]</xsl:with-param>
            <xsl:with-param name="value" select="$filter/Setting[Name = 'Block']/Value"/>
          </xsl:call-template>
          <xsl:call-template name="qm-settings-list">
            <xsl:with-param name="id">qm-attachments-quarantine</xsl:with-param>
            <xsl:with-param name="name">AttachmentsToQuarantine</xsl:with-param>
            <xsl:with-param name="label">[$Attachments to quarantine, one a line$]</xsl:with-param>
            <xsl:with-param name="value" select="$filter/Setting[Name = 'Quarantine']/Value"/>
          </xsl:call-template>
        </fieldset>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
