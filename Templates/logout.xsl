<?xml version="1.0" encoding="UTF-8"?>
<!-- After signing out: the session is gone; a way back to the log-on page. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <!-- The header shows no account: the session has just ended. -->
  <xsl:variable name="qm-logged-on" select="false()"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Signed out$]</xsl:with-param>
      <xsl:with-param name="shape">single</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <p>[$You have signed out. Close the browser window if others use this computer.$]</p>
    <p><a class="qm-button" href="Quillmere.dll?view=login" target="_top">[$Sign in again$]</a></p>
  </xsl:template>
</xsl:stylesheet>
