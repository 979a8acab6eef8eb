<?xml version="1.0" encoding="UTF-8"?>
<!-- A backup or export job: whether it still runs and its progress lines
     (backup_pages.js asks for this page until the job has ended). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Backup$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-rows">
      <div id="qm-backup-status" data-running="{Backup/@Running}">
        <xsl:if test="Backup/@Running = 'Yes'">
          <p>[$The job is running.$]</p>
        </xsl:if>
        <xsl:if test="normalize-space(Backup) != ''">
          <pre class="qm-status-lines"><xsl:value-of select="Backup"/></pre>
        </xsl:if>
      </div>
    </div>
  </xsl:template>
</xsl:stylesheet>
