<?xml version="1.0" encoding="UTF-8"?>
<!-- Landing page of the section "Logs": its pages by the caller's rights,
     each with what it is for. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/landing.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Logs$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-landing-list">
      <xsl:with-param name="pages">
        <page view="logfile_list" level="global" text="[$Log files$]" about="[$Read the server's log files.$]"/>
        <page view="logs_config" level="global" text="[$Log settings$]" about="[$What the server writes to its logs, and for how long it keeps them.$]"/>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
