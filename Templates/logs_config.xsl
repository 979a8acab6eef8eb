<?xml version="1.0" encoding="UTF-8"?>
<!-- The log thread's settings (section Logs). The form posts its eleven
     fields through log_pages.js; the size limit is shown and posted in KB. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-logs" select="/root/Settings[@type = 'Logs']"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Log settings$]</xsl:with-param>
      <xsl:with-param name="scripts">log_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template name="qm-log-value">
    <xsl:param name="name"/>
    <xsl:value-of select="$qm-logs/Setting[Name = $name]/Value"/>
  </xsl:template>

  <xsl:template name="qm-log-check">
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:variable name="value" select="string($qm-logs/Setting[Name = $name]/Value)"/>
    <div class="qm-field qm-field-check">
      <input type="checkbox" id="log-{$name}" name="{$name}" value="1">
        <xsl:if test="translate(substring($value, 1, 1), 'y', 'Y') = 'Y' or substring($value, 1, 1) = '1'">
          <xsl:attribute name="checked">checked</xsl:attribute>
        </xsl:if>
      </input>
      <label for="log-{$name}"><xsl:copy-of select="$label"/></label>
    </div>
  </xsl:template>

  <xsl:template name="qm-log-number">
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:param name="value"><xsl:call-template name="qm-log-value"><xsl:with-param name="name" select="$name"/></xsl:call-template></xsl:param>
    <div class="qm-field">
      <label for="log-{$name}"><xsl:copy-of select="$label"/></label>
      <input type="number" id="log-{$name}" name="{$name}" value="{$value}" min="0"/>
    </div>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="byDay" select="translate(substring($qm-logs/Setting[Name = 'LogByDay']/Value, 1, 1), 'y', 'Y') = 'Y'"/>
    <xsl:variable name="daily" select="translate(substring($qm-logs/Setting[Name = 'DailyLogs']/Value, 1, 1), 'y', 'Y') = 'Y'"/>
    <form class="qm-form" id="qm-logs-form" method="post" action="Quillmere.dll?view=logs_config&amp;POSTXML=1" data-saved="[$Settings saved.$]">
      <xsl:call-template name="qm-token-field"/>
      <xsl:call-template name="qm-log-number"><xsl:with-param name="name">LogLevel</xsl:with-param><xsl:with-param name="label">[$Log level$]</xsl:with-param></xsl:call-template>
      <fieldset>
        <legend>[$File names$]</legend>
        <div class="qm-field qm-field-check">
          <input type="radio" id="log-type-one" name="Type" value="None">
            <xsl:if test="not($byDay) and not($daily)"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <label for="log-type-one">[$One file per log$]</label>
        </div>
        <div class="qm-field qm-field-check">
          <input type="radio" id="log-type-day" name="Type" value="LogByDay">
            <xsl:if test="$byDay and not($daily)"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <label for="log-type-day">[$A new file every day$]</label>
        </div>
        <div class="qm-field qm-field-check">
          <input type="radio" id="log-type-weekday" name="Type" value="DailyLogs">
            <xsl:if test="$daily"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <label for="log-type-weekday">[$One file per weekday$]</label>
        </div>
      </fieldset>
      <xsl:call-template name="qm-log-check"><xsl:with-param name="name">LimitFileSize</xsl:with-param><xsl:with-param name="label">[$Limit the file size$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-log-number">
        <xsl:with-param name="name">MaxSize</xsl:with-param>
        <xsl:with-param name="label">[$Largest file (KB)$]</xsl:with-param>
        <xsl:with-param name="value" select="floor(number(concat('0', $qm-logs/Setting[Name = 'MaxSize']/Value)) div 1024)"/>
      </xsl:call-template>
      <xsl:call-template name="qm-log-check"><xsl:with-param name="name">LimitRollOverFiles</xsl:with-param><xsl:with-param name="label">[$Limit the number of old files$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-log-number"><xsl:with-param name="name">AutoBackupCount</xsl:with-param><xsl:with-param name="label">[$Old files kept$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-log-check"><xsl:with-param name="name">ArchiveLogs</xsl:with-param><xsl:with-param name="label">[$Archive old logs$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-log-number"><xsl:with-param name="name">ArchiveAge</xsl:with-param><xsl:with-param name="label">[$Archive after days$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-log-check"><xsl:with-param name="name">DeleteZips</xsl:with-param><xsl:with-param name="label">[$Delete archives$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-log-number"><xsl:with-param name="name">DeleteZipsAfterDays</xsl:with-param><xsl:with-param name="label">[$Delete archives after days$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-log-check"><xsl:with-param name="name">OverwriteLogs</xsl:with-param><xsl:with-param name="label">[$Overwrite old logs$]</xsl:with-param></xsl:call-template>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
      </div>
    </form>
  </xsl:template>
</xsl:stylesheet>
