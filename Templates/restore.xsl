<?xml version="1.0" encoding="UTF-8"?>
<!-- Restore: the files of the list with their actions, and the upload of a
     backup or export file kept elsewhere (named as the server names them). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Restore$]</xsl:with-param>
      <xsl:with-param name="scripts">backup_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <section aria-labelledby="qm-backup-files">
      <h2 id="qm-backup-files">[$Backup files$]</h2>
      <div id="qm-backup-jobs" data-confirm-restore="[$Restore this file? The server restarts and every user is signed out.$]" data-confirm-delete="[$Delete this file?$]"></div>
      <div id="qm-backup-list" data-qm-load="restore_ajax"></div>
    </section>
    <section aria-labelledby="qm-backup-upload">
      <h2 id="qm-backup-upload">[$Upload$]</h2>
      <!-- The token travels in the address: a multipart form's fields are no parameters. -->
      <form class="qm-form" method="post" enctype="multipart/form-data">
        <xsl:attribute name="action"><xsl:call-template name="qm-action-href"><xsl:with-param name="href">Quillmere.dll?view=restore</xsl:with-param></xsl:call-template></xsl:attribute>
        <div class="qm-field">
          <label for="qm-restore-file">[$Backup file$]</label>
          <input type="file" id="qm-restore-file" name="Restorefile" accept=".fbk" required="required"/>
        </div>
        <div class="qm-actions">
          <button type="submit" class="qm-button" id="qm-restore-upload">[$Upload$]</button>
        </div>
      </form>
    </section>
  </xsl:template>
</xsl:stylesheet>
