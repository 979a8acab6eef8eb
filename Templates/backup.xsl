<?xml version="1.0" encoding="UTF-8"?>
<!-- Backups: the schedule (section Backup), starting a backup or an
     export with its progress, and the files made so far. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Backup$]</xsl:with-param>
      <xsl:with-param name="scripts">backup_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <section aria-labelledby="qm-backup-start">
      <h2 id="qm-backup-start">[$Backup$]</h2>
      <div class="qm-actions" id="qm-backup-jobs" data-confirm-restore="[$Restore this file? The server restarts and every user is signed out.$]" data-confirm-delete="[$Delete this file?$]">
        <button type="button" class="qm-button" data-qm-job="backup">[$Start backup$]</button>
        <button type="button" class="qm-button" data-qm-job="export">[$Start export$]</button>
      </div>
      <div id="qm-backup-progress" aria-live="polite"></div>
    </section>
    <section aria-labelledby="qm-backup-files">
      <h2 id="qm-backup-files">[$Backup files$]</h2>
      <div id="qm-backup-list" data-qm-load="restore_ajax"></div>
    </section>
    <xsl:if test="Settings[@type = 'Backup']">
      <section aria-labelledby="qm-backup-schedule">
        <h2 id="qm-backup-schedule">[$Settings$]</h2>
        <xsl:call-template name="qm-settings-form">
          <xsl:with-param name="settings" select="Settings[@type = 'Backup']"/>
          <xsl:with-param name="fields">
            <xsl:for-each select="Settings[@type = 'Backup']/Setting">
              <xsl:call-template name="qm-setting-field"/>
            </xsl:for-each>
          </xsl:with-param>
        </xsl:call-template>
      </section>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
