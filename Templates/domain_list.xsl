<?xml version="1.0" encoding="UTF-8"?>
<!-- The domains the caller administers: sort by a column, select rows to
     delete them, open one to edit. The actions run through domain_admin.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-sort-col" select="/root/Page/SortCol"/>
  <xsl:variable name="qm-sort-asc" select="/root/Page/SortAsc"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Domains$]</xsl:with-param>
      <xsl:with-param name="scripts">domain_admin.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:if test="Access/IsGlobalAdmin = '1'">
      <p>
        <a id="qm-new-domain" class="qm-button" href="Quillmere.dll?view=domain_edit">[$New domain$]</a>
        <xsl:text> </xsl:text>
        <a id="qm-download-domains" class="qm-button" href="Quillmere.dll?view=download&amp;data=domains&amp;format=csv">[$Download the domains as CSV$]</a>
        <xsl:text> </xsl:text>
        <a id="qm-import-domains" class="qm-button" href="Quillmere.dll?view=domain_import">[$Import domains$]</a>
      </p>
    </xsl:if>
    <div id="qm-domain-list" data-qm-list="domain_list" data-none="[$Select at least one domain.$]" data-deleted="[$The selected domains were deleted.$]">
      <xsl:choose>
        <xsl:when test="Domain">
          <table class="qm-table qm-select" id="qm-rows-table">
            <caption class="qm-visually-hidden">[$Domains$]</caption>
            <thead>
              <tr>
                <th scope="col"><input type="checkbox" aria-label="[$Select all$]"/></th>
                <xsl:call-template name="qm-sort-head"><xsl:with-param name="col">2</xsl:with-param><xsl:with-param name="text">[$Name$]</xsl:with-param></xsl:call-template>
                <xsl:call-template name="qm-sort-head"><xsl:with-param name="col">5</xsl:with-param><xsl:with-param name="text">[$Users$]</xsl:with-param></xsl:call-template>
                <xsl:call-template name="qm-sort-head"><xsl:with-param name="col">3</xsl:with-param><xsl:with-param name="text">[$User limit$]</xsl:with-param></xsl:call-template>
                <xsl:call-template name="qm-sort-head"><xsl:with-param name="col">4</xsl:with-param><xsl:with-param name="text">[$No verification sources$]</xsl:with-param></xsl:call-template>
              </tr>
            </thead>
            <tbody>
              <xsl:for-each select="Domain">
                <tr data-domain="{@id}">
                  <td><input type="checkbox" value="{@id}" aria-label="[$Select$] {Name}"/></td>
                  <td><a href="Quillmere.dll?view=domain_edit&amp;id={@id}"><xsl:value-of select="Name"/></a></td>
                  <td><xsl:value-of select="@users"/></td>
                  <td>
                    <xsl:choose>
                      <xsl:when test="@maxusers &lt; 0">[$No limit$]</xsl:when>
                      <xsl:otherwise><xsl:value-of select="@maxusers"/></xsl:otherwise>
                    </xsl:choose>
                  </td>
                  <td>
                    <xsl:choose>
                      <xsl:when test="@nouvs = '1'">[$Yes$]</xsl:when>
                      <xsl:otherwise>[$No$]</xsl:otherwise>
                    </xsl:choose>
                  </td>
                </tr>
              </xsl:for-each>
            </tbody>
          </table>
          <xsl:call-template name="qm-list-paging"><xsl:with-param name="view">domain_list</xsl:with-param></xsl:call-template>
        </xsl:when>
        <xsl:otherwise>
          <p class="qm-empty">[$No domains to show.$]</p>
        </xsl:otherwise>
      </xsl:choose>
      <div class="qm-actions">
        <button type="button" class="qm-button" data-qm-list-action="Delete">[$Delete$]</button>
      </div>
    </div>
  </xsl:template>

  <!-- A column head that sorts by its column; a second click turns the order. -->
  <xsl:template name="qm-sort-head">
    <xsl:param name="col"/>
    <xsl:param name="text"/>
    <xsl:variable name="current" select="string($qm-sort-col) = string($col)"/>
    <xsl:variable name="asc">
      <xsl:choose>
        <xsl:when test="$current and $qm-sort-asc = '1'">0</xsl:when>
        <xsl:otherwise>1</xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <th scope="col">
      <xsl:if test="$current">
        <xsl:attribute name="aria-sort">
          <xsl:choose>
            <xsl:when test="$qm-sort-asc = '1'">ascending</xsl:when>
            <xsl:otherwise>descending</xsl:otherwise>
          </xsl:choose>
        </xsl:attribute>
      </xsl:if>
      <a href="Quillmere.dll?view=domain_list&amp;List=1&amp;SortCol={$col}&amp;SortAsc={$asc}"><xsl:copy-of select="$text"/></a>
    </th>
  </xsl:template>

  <xsl:template name="qm-list-paging">
    <xsl:param name="view"/>
    <xsl:variable name="current" select="number(/root/Page/Current)"/>
    <xsl:variable name="count" select="number(/root/Page/Count)"/>
    <xsl:variable name="sort" select="concat('&amp;SortCol=', $qm-sort-col, '&amp;SortAsc=', $qm-sort-asc)"/>
    <nav class="qm-paging" aria-label="[$Pages$]">
      <p>[$Items$] <xsl:value-of select="/root/Items/Displayed"/> / <xsl:value-of select="/root/Items/Current"/></p>
      <xsl:if test="$count &gt; 1">
        <ul>
          <xsl:if test="$current &gt; 1">
            <li><a rel="prev" href="Quillmere.dll?view={$view}&amp;List=1&amp;Page={$current - 1}{$sort}">[$Previous page$]</a></li>
          </xsl:if>
          <li><span aria-current="page"><xsl:value-of select="$current"/> / <xsl:value-of select="$count"/></span></li>
          <xsl:if test="$current &lt; $count">
            <li><a rel="next" href="Quillmere.dll?view={$view}&amp;List=1&amp;Page={$current + 1}{$sort}">[$Next page$]</a></li>
          </xsl:if>
        </ul>
      </xsl:if>
    </nav>
  </xsl:template>
</xsl:stylesheet>
