<?xml version="1.0" encoding="UTF-8"?>
<!-- The reports page: the options form of one chart and the chart itself,
     which reports.js builds the address of and chart.js draws. The page's
     document element is "chart"; the frame reads "root", so the page is
     drawn from a copy of the chart's children under a "root". -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-token" select="/chart/Access/Token"/>
  <xsl:variable name="qm-view" select="/chart/Document/URLPARAMETERS/VIEW"/>
  <xsl:variable name="qm-lang">
    <xsl:variable name="code" select="normalize-space(/chart/Access/Language)"/>
    <xsl:choose>
      <xsl:when test="string-length($code) &gt;= 2 and string-length($code) &lt;= 8 and translate($code, 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-', '') = ''">
        <xsl:value-of select="$code"/>
      </xsl:when>
      <xsl:otherwise>en</xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <xsl:variable name="qm-logged-on" select="string(/chart/Access/UserID) != '' and string(/chart/Access/UserID) != '0'"/>

  <xsl:template match="/">
    <xsl:variable name="page">
      <root><xsl:copy-of select="/chart/*"/></root>
    </xsl:variable>
    <xsl:for-each select="exsl:node-set($page)">
      <xsl:call-template name="qm-page">
        <xsl:with-param name="title">[$Reports$]</xsl:with-param>
        <xsl:with-param name="scripts">chart.js reports.js</xsl:with-param>
      </xsl:call-template>
    </xsl:for-each>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="query" select="Document/URLPARAMETERS"/>
    <xsl:variable name="type" select="$query/TYPE"/>
    <!-- A domain is chosen by an administrator for the charts of his
         domains; a user's own charts (My reports, or one user's) have
         nothing to choose. -->
    <xsl:variable name="domain-choice" select="Access/IsAdmin = '1' and not($query/MYACCOUNT) and string($query/USER) = ''"/>
    <form id="qm-report-form" class="qm-form" action="Quillmere.dll?view=reports" method="get">
      <!-- An administrator's domain choices come from the domain list. -->
      <xsl:if test="$domain-choice"><xsl:attribute name="data-qm-domains">1</xsl:attribute></xsl:if>
      <div class="qm-field">
        <label for="qm-report-type">[$Report$]</label>
        <select id="qm-report-type" name="Type">
          <xsl:call-template name="type-option"><xsl:with-param name="value">Inbound</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Inbound messages$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">Outbound</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Outbound messages$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">InVsOut</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Inbound vs. outbound$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">GoodVsJunk</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Good vs. junk mail$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">Bandwidth</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Bandwidth$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">Recipients</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Top recipients$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">RecipientsSize</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Top recipients by size$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">Senders</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Top senders$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">SendersSize</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Top senders by size$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">JunkSpam</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Junk mail by type$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">SpamDomains</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Top spam sender domains$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">SpamRecipients</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Top spam recipients$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">InVirus</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Inbound viruses$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">InVirusName</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Top inbound viruses$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">OutVirus</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Outbound viruses$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="type-option"><xsl:with-param name="value">OutVirusName</xsl:with-param><xsl:with-param name="current" select="$type"/><xsl:with-param name="text">[$Top outbound viruses$]</xsl:with-param></xsl:call-template>
        </select>
      </div>
      <xsl:apply-templates select="REPORT/OPTIONS/ROW/FORM_FIELD[not(@NAME = 'DOMAIN') or $domain-choice]"/>
      <p><button type="submit" class="qm-button">[$Show$]</button></p>
    </form>
    <figure id="qm-report-chart" class="qm-chart" data-qm-table-label="[$Data table$]"
            data-qm-empty-text="[$no messages of this kind in this range.$]">
      <xsl:attribute name="data-qm-chart-kind">
        <xsl:choose>
          <xsl:when test="ChartType = 'Bar2D.swf'">bar</xsl:when>
          <xsl:otherwise>line</xsl:otherwise>
        </xsl:choose>
      </xsl:attribute>
      <figcaption class="qm-visually-hidden">[$Chart$]</figcaption>
    </figure>
  </xsl:template>

  <xsl:template name="type-option">
    <xsl:param name="value"/>
    <xsl:param name="current"/>
    <xsl:param name="text"/>
    <option value="{$value}">
      <xsl:if test="$value = $current or ($value = 'Inbound' and not($current))"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
      <xsl:copy-of select="$text"/>
    </option>
  </xsl:template>

  <xsl:template match="FORM_FIELD[@TYPE = 'SELECT']">
    <div class="qm-field">
      <label for="qm-field-{@NAME}"><xsl:value-of select="LABLE"/></label>
      <select id="qm-field-{@NAME}" name="{@NAME}" data-qm-report-field="{@NAME}">
        <xsl:for-each select="OPTION">
          <option value="{@VALUE}">
            <xsl:if test="@SELECTED = '1'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
            <xsl:value-of select="."/>
          </option>
        </xsl:for-each>
      </select>
    </div>
  </xsl:template>

  <xsl:template match="FORM_FIELD[@TYPE = 'INPUT']">
    <div class="qm-field">
      <label for="qm-field-{@NAME}"><xsl:value-of select="LABLE"/></label>
      <input id="qm-field-{@NAME}" name="{@NAME}" type="number" min="1" max="9999" size="{@SIZE}" maxlength="{@MAXLENGTH}" value="{VALUE}" data-qm-report-field="{@NAME}"/>
    </div>
  </xsl:template>

  <xsl:template match="FORM_FIELD[@TYPE = 'DATE_RANGE']">
    <fieldset class="qm-field qm-date-range">
      <legend>[$Date range$]</legend>
      <select id="qm-field-DATE_RANGE" name="date_range" aria-label="[$Date range$]">
        <option value="14">[$Last 24 hours$]</option>
        <option value="15">[$Last 48 hours$]</option>
        <option value="custom">[$Custom range$]</option>
      </select>
      <label for="qm-field-START">[$From$]</label>
      <input id="qm-field-START" name="start" type="date"/>
      <label for="qm-field-END">[$To$]</label>
      <input id="qm-field-END" name="end" type="date"/>
    </fieldset>
  </xsl:template>

  <xsl:template match="FORM_FIELD"/>
</xsl:stylesheet>
