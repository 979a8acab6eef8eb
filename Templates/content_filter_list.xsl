<?xml version="1.0" encoding="UTF-8"?>
<!-- The content filter rules of a domain, or the global ones: open one in
     the rule editor, switch one on or off, select rows to delete them.
     Opened without "List" the rows are loaded from content_filter_list_ajax.
     The actions run through rule_editor.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-cf-query" select="/root/Document/URLPARAMETERS"/>
  <!-- "&domain=..." when the page was opened for a domain. -->
  <xsl:variable name="qm-cf-domain">
    <xsl:if test="$qm-cf-query/DOMAIN != ''">
      <xsl:text>&amp;domain=</xsl:text><xsl:value-of select="str:encode-uri($qm-cf-query/DOMAIN, true())"/>
    </xsl:if>
  </xsl:variable>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Content filters$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_editor.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:if test="normalize-space(Document/Domain/Name) != ''">
      <p id="qm-cf-domain">[$Domain$]: <xsl:value-of select="Document/Domain/Name"/></p>
    </xsl:if>
    <p><a id="qm-new-rule" class="qm-button" href="Quillmere.dll?view=content_filter_rule{$qm-cf-domain}">[$New rule$]</a></p>
    <div id="qm-cf-list" data-qm-cf-list="content_filter_list{$qm-cf-domain}" data-none="[$Select at least one rule.$]" data-deleted="[$The selected rules were deleted.$]">
      <xsl:choose>
        <xsl:when test="Page">
          <div id="qm-rows"><xsl:call-template name="qm-cf-rows"/></div>
        </xsl:when>
        <xsl:otherwise>
          <div id="qm-rows" data-qm-load="content_filter_list_ajax&amp;List=1{$qm-cf-domain}"></div>
        </xsl:otherwise>
      </xsl:choose>
      <div class="qm-actions">
        <button type="button" class="qm-button" data-qm-cf-action="Delete">[$Delete$]</button>
      </div>
    </div>
  </xsl:template>

  <xsl:template name="qm-cf-rows">
    <xsl:choose>
      <xsl:when test="/root/Script">
        <table class="qm-table qm-select" id="qm-cf-rules">
          <caption class="qm-visually-hidden">[$Content filters$]</caption>
          <thead>
            <tr>
              <th scope="col"><input type="checkbox" aria-label="[$Select all$]"/></th>
              <th scope="col">[$Name$]</th>
              <th scope="col">[$Enabled$]</th>
              <th scope="col">[$Actions$]</th>
            </tr>
          </thead>
          <tbody>
            <xsl:for-each select="/root/Script">
              <tr data-rule="{@id}">
                <td><input type="checkbox" value="{@id}" aria-label="[$Select$] {Name}"/></td>
                <td><a class="qm-cf-open" href="Quillmere.dll?view=content_filter_rule&amp;id={@id}{$qm-cf-domain}"><xsl:value-of select="Name"/></a></td>
                <td class="qm-cf-enabled">
                  <xsl:choose>
                    <xsl:when test="@enabled = '1'">[$Yes$]</xsl:when>
                    <xsl:otherwise>[$No$]</xsl:otherwise>
                  </xsl:choose>
                </td>
                <td>
                  <xsl:choose>
                    <xsl:when test="@enabled = '1'">
                      <button type="button" class="qm-button" data-qm-cf-enable="0" data-rule="{@id}" aria-label="[$Switch off$] {Name}">[$Switch off$]</button>
                    </xsl:when>
                    <xsl:otherwise>
                      <button type="button" class="qm-button" data-qm-cf-enable="1" data-rule="{@id}" aria-label="[$Switch on$] {Name}">[$Switch on$]</button>
                    </xsl:otherwise>
                  </xsl:choose>
                </td>
              </tr>
            </xsl:for-each>
          </tbody>
        </table>
        <xsl:call-template name="qm-cf-paging"/>
      </xsl:when>
      <xsl:otherwise>
        <p class="qm-empty">[$No content filter rules to show.$]</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="qm-cf-paging">
    <xsl:variable name="current" select="number(/root/Page/Current)"/>
    <xsl:variable name="count" select="number(/root/Page/Count)"/>
    <nav class="qm-paging" aria-label="[$Pages$]">
      <p>[$Items$] <xsl:value-of select="/root/Items/Displayed"/> / <xsl:value-of select="/root/Items/Current"/></p>
      <xsl:if test="$count &gt; 1">
        <ul>
          <xsl:if test="$current &gt; 1">
            <li><a rel="prev" href="Quillmere.dll?view=content_filter_list&amp;List=1&amp;Page={$current - 1}{$qm-cf-domain}">[$Previous page$]</a></li>
          </xsl:if>
          <li><span aria-current="page"><xsl:value-of select="$current"/> / <xsl:value-of select="$count"/></span></li>
          <xsl:if test="$current &lt; $count">
            <li><a rel="next" href="Quillmere.dll?view=content_filter_list&amp;List=1&amp;Page={$current + 1}{$qm-cf-domain}">[$Next page$]</a></li>
          </xsl:if>
        </ul>
      </xsl:if>
    </nav>
  </xsl:template>
</xsl:stylesheet>
