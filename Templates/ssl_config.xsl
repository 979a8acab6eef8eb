<?xml version="1.0" encoding="UTF-8"?>
<!-- TLS switches (global) and the choice of the server certificate. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$TLS$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js server_config.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-settings-page">
      <xsl:with-param name="skip">,CertificateID,</xsl:with-param>
    </xsl:call-template>
    <h2>[$Server certificate$]</h2>
    <p id="qm-active-certificate">
      <xsl:value-of select="Settings[@type = 'SSLTLS']/Setting[Name = 'CertificateID']/Value"/>
    </p>
    <div id="qm-certificates" data-qm-load="ssl_config_ajax"/>
    <div class="qm-actions">
      <button type="button" class="qm-button" id="qm-set-active" data-done="[$Server certificate chosen.$]" data-pick-one="[$Select one certificate.$]">[$Use the selected certificate$]</button>
    </div>
    <p><a href="Quillmere.dll?view=ssl_certificate">[$Server certificates$]</a></p>
  </xsl:template>
</xsl:stylesheet>
