<?xml version="1.0" encoding="UTF-8"?>
<!-- After a restore was asked for: the server re-initialises; the page asks
     until the server answers again (backup_pages.js). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Restore$]</xsl:with-param>
      <xsl:with-param name="scripts">backup_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-rows">
      <p id="qm-restore-state" data-finished="{Restoration/@Finished}" aria-live="polite">
        <xsl:choose>
          <xsl:when test="Restoration/@Finished = 'Yes'">[$The server has been restored.$]</xsl:when>
          <xsl:otherwise>[$The server is restoring the database. Please wait.$]</xsl:otherwise>
        </xsl:choose>
      </p>
    </div>
  </xsl:template>
</xsl:stylesheet>
