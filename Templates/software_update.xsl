<?xml version="1.0" encoding="UTF-8"?>
<!-- Software update: the versions that run, what the update check knows of
     newer ones, whether it checks every night, and a check now. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Software update$]</xsl:with-param>
      <xsl:with-param name="scripts">software_update.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:variable name="qm-updates" select="/root/Settings[@type='Updates']"/>

  <xsl:template name="qm-update-value">
    <xsl:param name="name"/>
    <xsl:value-of select="$qm-updates/Setting[Name = $name]/Value"/>
  </xsl:template>

  <!-- The versions and what is known to be newer; the details page shows it too. -->
  <xsl:template name="qm-update-versions">
    <dl class="qm-facts">
      <dt>[$Installed version$]</dt>
      <dd id="qm-version"><xsl:value-of select="/root/Quillmere/Version"/></dd>
      <dt>[$Outbreak protection add-on$]</dt>
      <dd id="qm-addon-version">
        <xsl:choose>
          <xsl:when test="/root/VTVersion != ''"><xsl:value-of select="/root/VTVersion"/></xsl:when>
          <xsl:when test="/root/VTVersion">[$Installed$]</xsl:when>
          <xsl:otherwise>[$Not installed$]</xsl:otherwise>
        </xsl:choose>
      </dd>
    </dl>
    <xsl:choose>
      <xsl:when test="/root/QMUpdateAvailable = '1'">
        <div id="qm-update-available">
          <xsl:call-template name="qm-message">
            <xsl:with-param name="text">[$A new version is available.$]</xsl:with-param>
          </xsl:call-template>
          <dl class="qm-facts">
            <dt>[$New version$]</dt>
            <dd id="qm-new-version"><xsl:call-template name="qm-update-value"><xsl:with-param name="name">NewestKnownVersion</xsl:with-param></xsl:call-template></dd>
            <dt>[$Size$]</dt>
            <dd id="qm-new-size"><xsl:value-of select="/root/NewestKnownSize"/></dd>
            <dt>[$Release notes$]</dt>
            <dd id="qm-readme"><xsl:call-template name="qm-update-value"><xsl:with-param name="name">ReadMe</xsl:with-param></xsl:call-template></dd>
          </dl>
        </div>
      </xsl:when>
      <xsl:otherwise>
        <p id="qm-up-to-date">[$No newer version is known.$]</p>
      </xsl:otherwise>
    </xsl:choose>
    <xsl:if test="/root/VTUpdateAvailable = '1'">
      <div id="qm-addon-update-available">
        <xsl:call-template name="qm-message">
          <xsl:with-param name="text">[$A new version of the add-on is available.$]</xsl:with-param>
        </xsl:call-template>
        <dl class="qm-facts">
          <dt>[$New version$]</dt>
          <dd id="qm-new-addon-version"><xsl:call-template name="qm-update-value"><xsl:with-param name="name">NewestKnownVersionVT</xsl:with-param></xsl:call-template></dd>
          <dt>[$Size$]</dt>
          <dd id="qm-new-addon-size"><xsl:value-of select="/root/NewestKnownSizeVT"/></dd>
          <dt>[$Release notes$]</dt>
          <dd><xsl:call-template name="qm-update-value"><xsl:with-param name="name">ReadMeVT</xsl:with-param></xsl:call-template></dd>
        </dl>
      </div>
    </xsl:if>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-update-versions"/>
    <p><a href="Quillmere.dll?view=software_update_details" id="qm-update-details">[$Install an update$]</a></p>

    <form class="qm-form" id="qm-update-settings" data-saved="[$Settings saved.$]">
      <div class="qm-field qm-field-check">
        <input type="checkbox" id="qm-check-for-updates" name="CheckForUpdates" value="YES" data-section="Updates">
          <xsl:variable name="check">
            <xsl:call-template name="qm-update-value"><xsl:with-param name="name">CheckForUpdates</xsl:with-param></xsl:call-template>
          </xsl:variable>
          <xsl:if test="translate(substring($check, 1, 1), 'y', 'Y') = 'Y' or substring($check, 1, 1) = '1'">
            <xsl:attribute name="checked">checked</xsl:attribute>
          </xsl:if>
        </input>
        <label for="qm-check-for-updates">[$Check for new versions every night$]</label>
      </div>
      <div class="qm-actions">
        <button type="submit" class="qm-button" id="qm-save-updates">[$Save$]</button>
        <button type="button" class="qm-button" id="qm-check-now" data-done="[$The check has ended.$]">[$Check now$]</button>
      </div>
    </form>
  </xsl:template>
</xsl:stylesheet>
