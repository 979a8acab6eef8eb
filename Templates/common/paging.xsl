<?xml version="1.0" encoding="UTF-8"?>
<!-- The paging block of list pages, from Page (Current, Count, SortCol,
     SortAsc) and Items (Total, Current, Displayed). Links keep the view,
     the sort, the filter and the domain or user the list is of. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">

  <xsl:template name="qm-list-href">
    <xsl:param name="page" select="/root/Page/Current"/>
    <xsl:param name="sortCol" select="/root/Page/SortCol"/>
    <xsl:param name="sortAsc" select="/root/Page/SortAsc"/>
    <xsl:variable name="query" select="/root/Document/URLPARAMETERS"/>
    <xsl:text>Quillmere.dll?view=</xsl:text>
    <xsl:value-of select="$qm-view"/>
    <xsl:text>&amp;Page=</xsl:text><xsl:value-of select="$page"/>
    <xsl:text>&amp;SortCol=</xsl:text><xsl:value-of select="$sortCol"/>
    <xsl:text>&amp;SortAsc=</xsl:text><xsl:value-of select="$sortAsc"/>
    <xsl:if test="/root/Filter != ''">
      <xsl:text>&amp;Filter=</xsl:text><xsl:value-of select="str:encode-uri(/root/Filter, true())"/>
      <xsl:if test="$query/FILTERCOL != ''"><xsl:text>&amp;FilterCol=</xsl:text><xsl:value-of select="str:encode-uri($query/FILTERCOL, true())"/></xsl:if>
      <xsl:if test="$query/FILTERMATCH != ''"><xsl:text>&amp;FilterMatch=</xsl:text><xsl:value-of select="str:encode-uri($query/FILTERMATCH, true())"/></xsl:if>
    </xsl:if>
    <xsl:if test="$query/DOMAIN != ''"><xsl:text>&amp;domain=</xsl:text><xsl:value-of select="str:encode-uri($query/DOMAIN, true())"/></xsl:if>
    <xsl:if test="$query/USER != ''"><xsl:text>&amp;user=</xsl:text><xsl:value-of select="str:encode-uri($query/USER, true())"/></xsl:if>
  </xsl:template>

  <xsl:template name="qm-paging">
    <xsl:variable name="current" select="number(/root/Page/Current)"/>
    <xsl:variable name="count" select="number(/root/Page/Count)"/>
    <nav class="qm-paging" aria-label="[$Pages$]">
      <p>
        [$Items$] <xsl:value-of select="/root/Items/Displayed"/> / <xsl:value-of select="/root/Items/Current"/>
      </p>
      <xsl:if test="$count &gt; 1">
        <ul>
          <xsl:if test="$current &gt; 1">
            <li><a rel="prev"><xsl:attribute name="href"><xsl:call-template name="qm-list-href"><xsl:with-param name="page" select="$current - 1"/></xsl:call-template></xsl:attribute>[$Previous page$]</a></li>
          </xsl:if>
          <xsl:call-template name="qm-paging-numbers">
            <xsl:with-param name="from">
              <xsl:choose><xsl:when test="$current &gt; 5"><xsl:value-of select="$current - 4"/></xsl:when><xsl:otherwise>1</xsl:otherwise></xsl:choose>
            </xsl:with-param>
            <xsl:with-param name="to">
              <xsl:choose><xsl:when test="$current + 4 &lt; $count"><xsl:value-of select="$current + 4"/></xsl:when><xsl:otherwise><xsl:value-of select="$count"/></xsl:otherwise></xsl:choose>
            </xsl:with-param>
            <xsl:with-param name="current" select="$current"/>
          </xsl:call-template>
          <xsl:if test="$current &lt; $count">
            <li><a rel="next"><xsl:attribute name="href"><xsl:call-template name="qm-list-href"><xsl:with-param name="page" select="$current + 1"/></xsl:call-template></xsl:attribute>[$Next page$]</a></li>
          </xsl:if>
        </ul>
      </xsl:if>
    </nav>
  </xsl:template>

  <xsl:template name="qm-paging-numbers">
    <xsl:param name="from"/>
    <xsl:param name="to"/>
    <xsl:param name="current"/>
    <xsl:if test="$from &lt;= $to">
      <li>
        <xsl:choose>
          <xsl:when test="$from = $current"><span aria-current="page"><xsl:value-of select="$from"/></span></xsl:when>
          <xsl:otherwise>
            <a><xsl:attribute name="href"><xsl:call-template name="qm-list-href"><xsl:with-param name="page" select="$from"/></xsl:call-template></xsl:attribute><xsl:value-of select="$from"/></a>
          </xsl:otherwise>
        </xsl:choose>
      </li>
      <xsl:call-template name="qm-paging-numbers">
        <xsl:with-param name="from" select="$from + 1"/>
        <xsl:with-param name="to" select="$to"/>
        <xsl:with-param name="current" select="$current"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
