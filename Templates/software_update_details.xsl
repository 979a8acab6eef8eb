<?xml version="1.0" encoding="UTF-8"?>
<!-- Installing an update: what is newer, the install requests and what the
     update thread reports (polled by software_update.js). Nothing is
     downloaded or run here: the thread says how the new version is installed. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="software_update.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Install an update$]</xsl:with-param>
      <xsl:with-param name="scripts">software_update.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-update-versions"/>
    <div class="qm-actions">
      <xsl:if test="/root/QMUpdateAvailable = '1'">
        <button type="button" class="qm-button" data-qm-install="downloadQM">[$Install the new version$]</button>
      </xsl:if>
      <xsl:if test="/root/VTUpdateAvailable = '1'">
        <button type="button" class="qm-button" data-qm-install="downloadVT">[$Install the new add-on$]</button>
      </xsl:if>
    </div>
    <section id="qm-progress" aria-live="polite">
      <h2>[$Progress$]</h2>
      <xsl:choose>
        <xsl:when test="/root/Error">
          <p id="qm-progress-messages" class="qm-preformatted"><xsl:value-of select="/root/Error"/></p>
        </xsl:when>
        <xsl:when test="/root/Finished = '1'">
          <p id="qm-progress-finished">[$Nothing is being installed.$]</p>
        </xsl:when>
        <xsl:when test="/root/Installing = '1'">
          <p id="qm-progress-installing">[$The installer runs.$]</p>
        </xsl:when>
        <xsl:when test="/root/Downloading = '1'">
          <p id="qm-progress-downloading">
            <xsl:value-of select="/root/Downloaded"/> / <xsl:value-of select="/root/Total"/> MB
            (<span id="qm-progress-percent"><xsl:value-of select="/root/Progress"/></span> %)
          </p>
        </xsl:when>
        <xsl:otherwise>
          <p id="qm-progress-none">[$Nothing is being installed.$]</p>
        </xsl:otherwise>
      </xsl:choose>
    </section>
    <p><a href="Quillmere.dll?view=software_update">[$Software update$]</a></p>
  </xsl:template>
</xsl:stylesheet>
