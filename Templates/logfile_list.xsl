<?xml version="1.0" encoding="UTF-8"?>
<!-- The files of the log folder, sorted as the LogList cookie says
     ("column,ascending": name, date or size; 1 ascending, 0 descending).
     Selected files are deleted through log_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-sort" select="normalize-space(/root/Cookies/LogList)"/>
  <xsl:variable name="qm-sort-col">
    <xsl:choose>
      <xsl:when test="starts-with($qm-sort, 'date')">date</xsl:when>
      <xsl:when test="starts-with($qm-sort, 'size')">size</xsl:when>
      <xsl:otherwise>name</xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <xsl:variable name="qm-sort-order">
    <xsl:choose>
      <xsl:when test="substring-after($qm-sort, ',') = '0'">descending</xsl:when>
      <xsl:otherwise>ascending</xsl:otherwise>
    </xsl:choose>
  </xsl:variable>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Log files$]</xsl:with-param>
      <xsl:with-param name="scripts">log_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-log-list" data-none="[$Select at least one file.$]" data-confirm="[$Delete the selected files?$]">
      <xsl:choose>
        <xsl:when test="LogFile">
          <table class="qm-table qm-select" id="qm-rows-table">
            <caption class="qm-visually-hidden">[$Log files$]</caption>
            <thead>
              <tr>
                <th scope="col"><input type="checkbox" aria-label="[$Select all$]"/></th>
                <xsl:call-template name="qm-sort-head"><xsl:with-param name="column">name</xsl:with-param><xsl:with-param name="text">[$Name$]</xsl:with-param></xsl:call-template>
                <xsl:call-template name="qm-sort-head"><xsl:with-param name="column">date</xsl:with-param><xsl:with-param name="text">[$Date$]</xsl:with-param></xsl:call-template>
                <xsl:call-template name="qm-sort-head"><xsl:with-param name="column">size</xsl:with-param><xsl:with-param name="text">[$Size$]</xsl:with-param></xsl:call-template>
              </tr>
            </thead>
            <tbody>
              <xsl:choose>
                <xsl:when test="$qm-sort-col = 'date'">
                  <xsl:apply-templates select="LogFile"><xsl:sort select="SortDate" data-type="number" order="{$qm-sort-order}"/></xsl:apply-templates>
                </xsl:when>
                <xsl:when test="$qm-sort-col = 'size'">
                  <xsl:apply-templates select="LogFile"><xsl:sort select="SortSize" data-type="number" order="{$qm-sort-order}"/></xsl:apply-templates>
                </xsl:when>
                <xsl:otherwise>
                  <xsl:apply-templates select="LogFile"><xsl:sort select="Name" order="{$qm-sort-order}"/></xsl:apply-templates>
                </xsl:otherwise>
              </xsl:choose>
            </tbody>
          </table>
          <div class="qm-actions">
            <button type="button" class="qm-button" id="qm-log-delete">[$Delete$]</button>
          </div>
        </xsl:when>
        <xsl:otherwise>
          <p class="qm-empty">[$No log files to show.$]</p>
        </xsl:otherwise>
      </xsl:choose>
    </div>
  </xsl:template>

  <xsl:template name="qm-sort-head">
    <xsl:param name="column"/>
    <xsl:param name="text"/>
    <xsl:variable name="current" select="$qm-sort-col = $column"/>
    <th scope="col">
      <xsl:if test="$current">
        <xsl:attribute name="aria-sort"><xsl:value-of select="$qm-sort-order"/></xsl:attribute>
      </xsl:if>
      <button type="button" class="qm-button qm-button-plain" data-qm-sort="{$column}">
        <xsl:attribute name="data-qm-ascending">
          <xsl:choose><xsl:when test="$current and $qm-sort-order = 'ascending'">0</xsl:when><xsl:otherwise>1</xsl:otherwise></xsl:choose>
        </xsl:attribute>
        <xsl:copy-of select="$text"/>
      </button>
    </th>
  </xsl:template>

  <xsl:template match="LogFile">
    <tr>
      <td><input type="checkbox" value="{Name}" aria-label="[$Select$] {Name}"/></td>
      <td><a href="Quillmere.dll?view=logfile_view&amp;File={str:encode-uri(Name, true())}"><xsl:value-of select="Name"/></a></td>
      <td><xsl:value-of select="IsoDate"/></td>
      <td><xsl:value-of select="Size"/></td>
    </tr>
  </xsl:template>
</xsl:stylesheet>
