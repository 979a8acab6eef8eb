<?xml version="1.0" encoding="UTF-8"?>
<!-- Settings of the nightly overview mail: when it goes, who receives it,
     the added and the excluded recipients (one address a line). Saved by
     report_schdeuled_overview.js as a posted document. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Scheduled reports$]</xsl:with-param>
      <xsl:with-param name="scripts">report_schdeuled_overview.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="settings" select="Settings[@type = 'ScheduledReports']"/>
    <xsl:variable name="schedule" select="$settings/Setting[Name = 'Schedule']/Value"/>
    <form id="qm-overview-form" class="qm-form" action="Quillmere.dll?view=report_schdeuled_overview" method="post"
          data-saved="[$Settings saved$]">
      <div class="qm-field">
        <label for="qm-overview-schedule">[$Send the overview$]</label>
        <select id="qm-overview-schedule" name="Schedule">
          <option value="0">[$Every night$]</option>
          <option value="1">
            <xsl:if test="$schedule = '1'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
            <xsl:text>[$Every Sunday$]</xsl:text>
          </option>
        </select>
      </div>
      <xsl:call-template name="switch">
        <xsl:with-param name="name">OverviewGlobalAdmins</xsl:with-param>
        <xsl:with-param name="value" select="$settings/Setting[Name = 'OverviewGlobalAdmins']/Value"/>
        <xsl:with-param name="text">[$Global administrators receive the global overview$]</xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="switch">
        <xsl:with-param name="name">OverviewDomainAdmins</xsl:with-param>
        <xsl:with-param name="value" select="$settings/Setting[Name = 'OverviewDomainAdmins']/Value"/>
        <xsl:with-param name="text">[$Domain administrators receive the overview of their domains$]</xsl:with-param>
      </xsl:call-template>
      <div class="qm-field">
        <label for="qm-overview-added">[$Additional recipients of the global overview (one address a line)$]</label>
        <textarea id="qm-overview-added" name="AdditionalRcpts" rows="5" cols="50">
          <xsl:for-each select="AdditionalRcpt"><xsl:value-of select="."/><xsl:text>&#10;</xsl:text></xsl:for-each>
        </textarea>
      </div>
      <div class="qm-field">
        <label for="qm-overview-excluded">[$Excluded recipients (one address a line)$]</label>
        <textarea id="qm-overview-excluded" name="ExcludedRcpts" rows="5" cols="50">
          <xsl:for-each select="ExcludedRcpt"><xsl:value-of select="."/><xsl:text>&#10;</xsl:text></xsl:for-each>
        </textarea>
      </div>
      <p><button type="submit" class="qm-button">[$Save$]</button></p>
    </form>
  </xsl:template>

  <xsl:template name="switch">
    <xsl:param name="name"/>
    <xsl:param name="value"/>
    <xsl:param name="text"/>
    <div class="qm-field-check">
      <input id="qm-overview-{$name}" name="{$name}" type="checkbox" value="YES">
        <xsl:if test="translate($value, 'yes', 'YES') = 'YES'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
      </input>
      <label for="qm-overview-{$name}"><xsl:copy-of select="$text"/></label>
    </div>
  </xsl:template>
</xsl:stylesheet>
