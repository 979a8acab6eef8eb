<?xml version="1.0" encoding="UTF-8"?>
<!-- Dynamic screening (global): when client addresses are blocked, and the
     addresses blocked now, each of which can be released. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Dynamic screening$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js server_config.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:choose>
      <xsl:when test="Settings">
        <xsl:call-template name="qm-settings-page"/>
        <h2>[$Blocked addresses$]</h2>
        <div id="qm-blocked" data-qm-load="dynamic_screening_ajax"/>
      </xsl:when>
      <xsl:otherwise>
        <p id="qm-released">[$The address was released.$]</p>
        <p><a href="Quillmere.dll?view=dynamic_screening">[$Dynamic screening$]</a></p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
