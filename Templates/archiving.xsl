<?xml version="1.0" encoding="UTF-8"?>
<!-- Message retention (global). The section stores whether a message is
     deleted; the form asks whether it is kept, and always posts all five. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Archiving$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-settings-page">
      <xsl:with-param name="skip">,DeleteMsgAfterDelivery,DeleteMsgAfterDelete,DeleteMsgAfterReject,DeleteMsgAfterFailed,DeleteIncompleteMsg,</xsl:with-param>
      <xsl:with-param name="extra">
        <fieldset class="qm-fieldset" id="qm-keep-messages">
          <legend>[$Keep messages$]</legend>
          <xsl:call-template name="qm-keep">
            <xsl:with-param name="name">DeleteMsgAfterDelivery</xsl:with-param>
            <xsl:with-param name="label">[$Keep a message after delivery$]</xsl:with-param>
          </xsl:call-template>
          <xsl:call-template name="qm-keep">
            <xsl:with-param name="name">DeleteMsgAfterDelete</xsl:with-param>
            <xsl:with-param name="label">[$Keep a message after it is deleted$]</xsl:with-param>
          </xsl:call-template>
          <xsl:call-template name="qm-keep">
            <xsl:with-param name="name">DeleteMsgAfterReject</xsl:with-param>
            <xsl:with-param name="label">[$Keep a message after it is rejected$]</xsl:with-param>
          </xsl:call-template>
          <xsl:call-template name="qm-keep">
            <xsl:with-param name="name">DeleteMsgAfterFailed</xsl:with-param>
            <xsl:with-param name="label">[$Keep a message whose delivery failed$]</xsl:with-param>
          </xsl:call-template>
          <xsl:call-template name="qm-keep">
            <xsl:with-param name="name">DeleteIncompleteMsg</xsl:with-param>
            <xsl:with-param name="label">[$Keep an incomplete message$]</xsl:with-param>
          </xsl:call-template>
        </fieldset>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- A "delete" flag shown as "keep": checked when it is not set. -->
  <xsl:template name="qm-keep">
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:variable name="setting" select="/root/Settings[@type = 'Archiving']/Setting[Name = $name]"/>
    <div class="qm-field qm-field-check">
      <input type="checkbox" id="keep-{$name}" name="{$name}" value="YES" data-section="Archiving" data-domain="0" data-id="{$setting/@id}">
        <xsl:if test="not(translate(substring($setting/Value, 1, 1), 'y', 'Y') = 'Y' or substring($setting/Value, 1, 1) = '1')">
          <xsl:attribute name="checked">checked</xsl:attribute>
        </xsl:if>
      </input>
      <label for="keep-{$name}"><xsl:copy-of select="$label"/></label>
    </div>
  </xsl:template>
</xsl:stylesheet>
