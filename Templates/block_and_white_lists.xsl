<?xml version="1.0" encoding="UTF-8"?>
<!-- One block or white list: the lists of the same owner to choose from,
     a form that adds an entry (asking before an override), the entries
     with their delete. Opened without "List" the rows are loaded from the
     same page with it. The actions run through rule_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="rules/pieces.xsl"/>
  <xsl:import href="rules/lists.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Block and white lists$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <nav aria-label="[$Block and white lists$]" id="qm-bw-choice">
      <ul class="qm-links">
        <xsl:call-template name="qm-bw-choice"><xsl:with-param name="white" select="false()"/><xsl:with-param name="text">[$Block list$]</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-bw-choice"><xsl:with-param name="white" select="true()"/><xsl:with-param name="text">[$White list$]</xsl:with-param></xsl:call-template>
        <xsl:if test="not(Document/URLPARAMETERS/USER != '' and Document/URLPARAMETERS/USER != '0')">
          <xsl:call-template name="qm-bw-choice"><xsl:with-param name="white" select="false()"/><xsl:with-param name="kind">Hosts</xsl:with-param><xsl:with-param name="text">[$Block list$]: [$Host names$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="qm-bw-choice"><xsl:with-param name="white" select="true()"/><xsl:with-param name="kind">Hosts</xsl:with-param><xsl:with-param name="text">[$White list$]: [$Host names$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="qm-bw-choice"><xsl:with-param name="white" select="false()"/><xsl:with-param name="kind">IPs</xsl:with-param><xsl:with-param name="text">[$Block list$]: [$IP addresses$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="qm-bw-choice"><xsl:with-param name="white" select="true()"/><xsl:with-param name="kind">IPs</xsl:with-param><xsl:with-param name="text">[$White list$]: [$IP addresses$]</xsl:with-param></xsl:call-template>
        </xsl:if>
      </ul>
    </nav>
    <h2 id="qm-bw-title"><xsl:call-template name="qm-bw-title"/></h2>
    <p class="qm-links" id="qm-bw-csv">
      <a id="qm-download-list" class="qm-button" href="Quillmere.dll?view=download&amp;data=lists&amp;format=csv{$qm-bw-scope}">[$Download the list as CSV$]</a>
      <xsl:text> </xsl:text>
      <a id="qm-import-list" class="qm-button" href="Quillmere.dll?view=list_import{$qm-bw-scope}">[$Import list entries$]</a>
    </p>
    <form id="qm-bw-form" class="qm-form" data-qm-bw-scope="{$qm-bw-scope}" data-qm-back="block_and_white_lists&amp;List=1{$qm-bw-scope}" data-saved="[$Stored.$]">
      <xsl:call-template name="qm-token-field"/>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-bw-value</xsl:with-param><xsl:with-param name="name">Val</xsl:with-param><xsl:with-param name="label">[$Value$]</xsl:with-param><xsl:with-param name="required">1</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-bw-comment</xsl:with-param><xsl:with-param name="name">Comments</xsl:with-param><xsl:with-param name="label">[$Comment$]</xsl:with-param></xsl:call-template>
      <div class="qm-actions"><button type="submit" class="qm-button">[$Add$]</button></div>
      <div id="qm-bw-override" class="qm-override" hidden="hidden">
        <p id="qm-bw-question" role="alert"></p>
        <button type="button" class="qm-button" id="qm-bw-confirm">[$Store anyway$]</button>
      </div>
    </form>
    <div id="qm-bw-list" data-qm-bw-list="block_and_white_lists&amp;List=1{$qm-bw-scope}" data-none="[$Select at least one row.$]">
      <xsl:choose>
        <xsl:when test="Page">
          <div id="qm-rows"><xsl:call-template name="qm-bw-rows"/></div>
        </xsl:when>
        <xsl:otherwise>
          <div id="qm-rows" data-qm-load="block_and_white_lists&amp;List=1{$qm-bw-scope}"></div>
        </xsl:otherwise>
      </xsl:choose>
      <div class="qm-actions">
        <button type="button" class="qm-button" id="qm-bw-delete">[$Delete$]</button>
      </div>
    </div>
  </xsl:template>

  <xsl:template name="qm-bw-choice">
    <xsl:param name="white"/>
    <xsl:param name="kind"/>
    <xsl:param name="text"/>
    <li>
      <a href="Quillmere.dll?view=block_and_white_lists&amp;List=1{$qm-bw-owner}{substring('&amp;whitelist=1', 1, 14 * number($white))}{substring(concat('&amp;type=', $kind), 1, 100 * number($kind != ''))}">
        <xsl:if test="$white = $qm-bw-white and $kind = $qm-bw-kind"><xsl:attribute name="aria-current">page</xsl:attribute></xsl:if>
        <xsl:copy-of select="$text"/>
      </a>
    </li>
  </xsl:template>

  <xsl:template name="qm-bw-rows">
    <xsl:choose>
      <xsl:when test="/root/Entry">
        <table class="qm-table qm-select" id="qm-bw-entries">
          <caption class="qm-visually-hidden"><xsl:call-template name="qm-bw-title"/></caption>
          <thead>
            <tr>
              <th scope="col"><input type="checkbox" aria-label="[$Select all$]"/></th>
              <th scope="col">[$Value$]</th>
              <th scope="col">[$Comment$]</th>
            </tr>
          </thead>
          <tbody>
            <xsl:for-each select="/root/Entry">
              <tr>
                <td><input type="checkbox" value="{@id}" aria-label="[$Select$] {Value}"/></td>
                <td><a class="qm-bw-open" href="Quillmere.dll?view=block_and_white_list_editor&amp;id={@id}{$qm-bw-scope}"><xsl:value-of select="Value"/></a></td>
                <td class="qm-bw-comment"><xsl:value-of select="Comments"/></td>
              </tr>
            </xsl:for-each>
          </tbody>
        </table>
        <xsl:call-template name="qm-rules-paging"><xsl:with-param name="scope" select="$qm-bw-scope"/></xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <p class="qm-empty">[$Nothing to show.$]</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
