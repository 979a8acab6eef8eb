<?xml version="1.0" encoding="UTF-8"?>
<!-- The backup and export files of the list file, as rows that the backup
     and restore pages load (site.js, data-qm-load): download, restore and
     delete each, through backup_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Backup files$]</xsl:with-param>
      <xsl:with-param name="scripts">backup_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-rows">
      <xsl:choose>
        <xsl:when test="Backups/Backup">
          <table class="qm-table" id="qm-backup-table" data-running="{Backup[@Running]/@Running}">
            <caption class="qm-visually-hidden">[$Backup files$]</caption>
            <thead>
              <tr><th scope="col">[$Name$]</th><th scope="col">[$Date$]</th><th scope="col">[$Size$]</th><th scope="col">[$Actions$]</th></tr>
            </thead>
            <tbody>
              <xsl:for-each select="Backups/Backup">
                <tr data-backup="{@ID}">
                  <th scope="row"><xsl:value-of select="."/></th>
                  <td><xsl:value-of select="@Date"/></td>
                  <td><xsl:value-of select="@Size"/></td>
                  <td>
                    <a class="qm-button qm-button-plain" href="Quillmere.dll?view=restore&amp;download={@ID}">[$Download$]<span class="qm-visually-hidden"> <xsl:value-of select="."/></span></a>
                    <button type="button" class="qm-button qm-button-plain" data-qm-restore="{@ID}">[$Restore$]<span class="qm-visually-hidden"> <xsl:value-of select="."/></span></button>
                    <button type="button" class="qm-button qm-button-plain" data-qm-delete="{@ID}">[$Delete$]<span class="qm-visually-hidden"> <xsl:value-of select="."/></span></button>
                  </td>
                </tr>
              </xsl:for-each>
            </tbody>
          </table>
        </xsl:when>
        <xsl:otherwise>
          <p class="qm-empty" id="qm-backup-table" data-running="{Backup[@Running]/@Running}">[$No backup files to show.$]</p>
        </xsl:otherwise>
      </xsl:choose>
    </div>
  </xsl:template>
</xsl:stylesheet>
