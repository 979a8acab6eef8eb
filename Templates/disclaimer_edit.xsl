<?xml version="1.0" encoding="UTF-8"?>
<!-- One disclaimer: its name, the text or HTML template, and the mail it is
     added to. rule_pages.js posts it and goes back to the list. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="rules/pieces.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Disclaimer$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="d" select="Disclaimer"/>
    <xsl:variable name="r" select="DisclaimerRule"/>
    <xsl:variable name="new" select="not($d/@id) or $d/@id = '0'"/>
    <form id="qm-ds-form" class="qm-form" data-qm-id="{$d/@id}" data-qm-domain="{$d/@domainid}"
          data-qm-back="disclaimer_list&amp;List=1&amp;domain={str:encode-uri(string($d/@domainid), true())}">
      <xsl:call-template name="qm-token-field"/>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-ds-name</xsl:with-param><xsl:with-param name="name">Name</xsl:with-param><xsl:with-param name="label">[$Name$]</xsl:with-param><xsl:with-param name="value" select="$d/name"/><xsl:with-param name="required">1</xsl:with-param></xsl:call-template>
      <div class="qm-field">
        <label for="qm-ds-type">[$Type$]</label>
        <select id="qm-ds-type" name="Type">
          <option value="0"><xsl:if test="$d/@type = '0'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$Plain text$]</option>
          <option value="1"><xsl:if test="$d/@type = '1'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$HTML$]</option>
        </select>
      </div>
      <div class="qm-field">
        <label for="qm-ds-template">[$Template$]</label>
        <textarea id="qm-ds-template" name="Template" rows="10"><xsl:value-of select="$d/htmltemplate"/></textarea>
      </div>
      <xsl:call-template name="qm-rules-check"><xsl:with-param name="id">EscapeHtml</xsl:with-param><xsl:with-param name="label">[$Escape HTML in the text$]</xsl:with-param><xsl:with-param name="checked" select="string($d/@escapehtml)"/></xsl:call-template>
      <fieldset class="qm-fieldset" id="qm-ds-directions">
        <legend>[$Directions$]</legend>
        <xsl:call-template name="qm-rules-check"><xsl:with-param name="id">EnableIncoming</xsl:with-param><xsl:with-param name="label">[$Inbound$]</xsl:with-param><xsl:with-param name="checked" select="string($r/@inbound)"/></xsl:call-template>
        <xsl:call-template name="qm-rules-check"><xsl:with-param name="id">EnableExternal</xsl:with-param><xsl:with-param name="label">[$Outbound$]</xsl:with-param><xsl:with-param name="checked" select="string($r/@outbound)"/></xsl:call-template>
        <xsl:call-template name="qm-rules-check"><xsl:with-param name="id">EnableInternal</xsl:with-param><xsl:with-param name="label">[$Internal mail$]</xsl:with-param><xsl:with-param name="checked" select="string($r/@internal)"/></xsl:call-template>
      </fieldset>
      <xsl:call-template name="qm-rules-check"><xsl:with-param name="id">Disabled</xsl:with-param><xsl:with-param name="label">[$Disabled$]</xsl:with-param><xsl:with-param name="checked" select="string(number(not($new) and $d/@enabled = '0'))"/></xsl:call-template>
      <div class="qm-actions"><button type="submit" class="qm-button">[$Save$]</button></div>
    </form>
    <p><a href="Quillmere.dll?view=disclaimer_list&amp;List=1&amp;domain={str:encode-uri(string($d/@domainid), true())}">[$Back to the list$]</a></p>
  </xsl:template>
</xsl:stylesheet>
