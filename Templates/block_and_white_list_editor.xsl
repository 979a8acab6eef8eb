<?xml version="1.0" encoding="UTF-8"?>
<!-- One entry of a block or white list: changed and stored again (asking
     before an override), then back to its list. rule_pages.js posts it. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="rules/lists.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$List entry$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <p id="qm-bw-title"><xsl:call-template name="qm-bw-title"/></p>
    <form id="qm-bw-form" class="qm-form" data-qm-bw-scope="{$qm-bw-scope}" data-qm-bw-id="{Entry/@id}" data-qm-back="block_and_white_lists&amp;List=1{$qm-bw-scope}">
      <xsl:call-template name="qm-token-field"/>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-bw-value</xsl:with-param><xsl:with-param name="name">Val</xsl:with-param><xsl:with-param name="label">[$Value$]</xsl:with-param><xsl:with-param name="value" select="Entry/Value"/><xsl:with-param name="required">1</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-bw-comment</xsl:with-param><xsl:with-param name="name">Comments</xsl:with-param><xsl:with-param name="label">[$Comment$]</xsl:with-param><xsl:with-param name="value" select="Entry/Comments"/></xsl:call-template>
      <div class="qm-actions"><button type="submit" class="qm-button">[$Save$]</button></div>
      <div id="qm-bw-override" class="qm-override" hidden="hidden">
        <p id="qm-bw-question" role="alert"></p>
        <button type="button" class="qm-button" id="qm-bw-confirm">[$Store anyway$]</button>
      </div>
    </form>
    <p><a href="Quillmere.dll?view=block_and_white_lists&amp;List=1{$qm-bw-scope}">[$Back to the list$]</a></p>
  </xsl:template>
</xsl:stylesheet>
