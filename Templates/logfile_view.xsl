<?xml version="1.0" encoding="UTF-8"?>
<!-- One log file, a thousand lines per page, numbered, with its own paging
     links (they keep the file) and a download of the whole file. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-file" select="/root/Document/URLPARAMETERS/FILE"/>
  <xsl:variable name="qm-file-href">Quillmere.dll?view=logfile_view&amp;File=<xsl:value-of select="str:encode-uri($qm-file, true())"/></xsl:variable>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Log file$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="current" select="number(Page/Current)"/>
    <xsl:variable name="count" select="number(Page/Count)"/>
    <h2 id="qm-log-name"><xsl:value-of select="FileName"/></h2>
    <p><a class="qm-button" id="qm-log-download" href="{$qm-file-href}&amp;Download=1">[$Download$]</a></p>
    <nav class="qm-paging" aria-label="[$Pages$]">
      <p>[$Pages$] <span id="qm-log-page"><xsl:value-of select="$current"/></span> / <span id="qm-log-pages"><xsl:value-of select="$count"/></span></p>
      <ul>
        <xsl:if test="$current &gt; 1">
          <li><a rel="prev" href="{$qm-file-href}&amp;page={$current - 1}">[$Previous page$]</a></li>
        </xsl:if>
        <xsl:if test="$current &lt; $count">
          <li><a rel="next" href="{$qm-file-href}&amp;page={$current + 1}">[$Next page$]</a></li>
        </xsl:if>
      </ul>
    </nav>
    <xsl:if test="LogLine">
      <ol class="qm-log-lines" id="qm-log-lines" start="{($current - 1) * 1000 + 1}">
        <xsl:for-each select="LogLine">
          <li><code><xsl:value-of select="."/></code></li>
        </xsl:for-each>
      </ol>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
