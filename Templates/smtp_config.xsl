<?xml version="1.0" encoding="UTF-8"?>
<!-- SMTP ports, listening addresses, pools and session options (global); a
     changed port or address restarts the listeners. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$SMTP server$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <!-- Automatic domain creation has its own page, which checks for a
         verification source first. -->
    <xsl:call-template name="qm-settings-page">
      <xsl:with-param name="skip">,AutoCreate,</xsl:with-param>
    </xsl:call-template>
    <!-- The domains the page data lists fill the default domain's choice. -->
  </xsl:template>
</xsl:stylesheet>
