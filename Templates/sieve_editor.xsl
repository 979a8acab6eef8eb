<?xml version="1.0" encoding="UTF-8"?>
<!-- One Sieve script written by hand: its name, stage, scope, owner and
     text. rule_pages.js posts it; a script the parser refuses stays in the
     editor with the parser's text, line and column. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Sieve script$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="s" select="Script"/>
    <xsl:variable name="owner">
      <xsl:choose>
        <xsl:when test="$s/@scope = '3'"><xsl:value-of select="$s/@userid"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="$s/@domainid"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <form id="qm-sieve-form" class="qm-form" data-qm-script-id="{$s/@id}" data-saved="[$Saved.$]" data-line="[$Line$]" data-column="[$Column$]">
      <xsl:call-template name="qm-token-field"/>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-sieve-name</xsl:with-param><xsl:with-param name="name">name</xsl:with-param><xsl:with-param name="label">[$Name$]</xsl:with-param><xsl:with-param name="value" select="$s/Name"/><xsl:with-param name="required">1</xsl:with-param></xsl:call-template>
      <div class="qm-field">
        <label for="qm-sieve-event">[$Stage$]</label>
        <select id="qm-sieve-event" name="event" aria-describedby="qm-sieve-stages">
          <xsl:call-template name="qm-sieve-options"><xsl:with-param name="from" select="1"/><xsl:with-param name="to" select="6"/><xsl:with-param name="chosen" select="$s/@event"/></xsl:call-template>
        </select>
        <p id="qm-sieve-stages" class="qm-hint">[$1 connection, 2 HELO, 3 authentication, 4 MAIL FROM, 5 RCPT TO, 6 DATA$]</p>
      </div>
      <div class="qm-field">
        <label for="qm-sieve-scope">[$Scope$]</label>
        <select id="qm-sieve-scope" name="scope">
          <option value="1"><xsl:if test="$s/@scope = '1' or not($s)"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$Global$]</option>
          <option value="2"><xsl:if test="$s/@scope = '2'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$Domain$]</option>
          <option value="3"><xsl:if test="$s/@scope = '3'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$User$]</option>
        </select>
      </div>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-sieve-owner</xsl:with-param><xsl:with-param name="name">owner</xsl:with-param><xsl:with-param name="label">[$Owner (domain or user number)$]</xsl:with-param><xsl:with-param name="type">number</xsl:with-param><xsl:with-param name="value" select="$owner"/></xsl:call-template>
      <xsl:call-template name="qm-field"><xsl:with-param name="id">qm-sieve-ordinal</xsl:with-param><xsl:with-param name="name">ordinal</xsl:with-param><xsl:with-param name="label">[$Ordinal$]</xsl:with-param><xsl:with-param name="type">number</xsl:with-param><xsl:with-param name="value" select="$s/@ordinal"/></xsl:call-template>
      <div class="qm-field qm-field-check">
        <input type="checkbox" id="qm-sieve-enabled" name="enabled" value="1">
          <xsl:if test="$s/@enabled = '1' or not($s) or $s/@id = '0'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
        </input>
        <label for="qm-sieve-enabled">[$Enabled$]</label>
      </div>
      <div class="qm-field">
        <label for="qm-sieve-script">[$Sieve script$]</label>
        <textarea id="qm-sieve-script" name="script" rows="18" spellcheck="false"><xsl:value-of select="$s/Script"/></textarea>
      </div>
      <div class="qm-actions"><button type="submit" class="qm-button">[$Save$]</button></div>
    </form>
    <p><a href="Quillmere.dll?view=rules_list">[$Rules$]</a></p>
  </xsl:template>

  <xsl:template name="qm-sieve-options">
    <xsl:param name="from"/>
    <xsl:param name="to"/>
    <xsl:param name="chosen"/>
    <xsl:if test="$from &lt;= $to">
      <option value="{$from}">
        <xsl:if test="$from = $chosen"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
        <xsl:value-of select="$from"/>
      </option>
      <xsl:call-template name="qm-sieve-options">
        <xsl:with-param name="from" select="$from + 1"/>
        <xsl:with-param name="to" select="$to"/>
        <xsl:with-param name="chosen" select="$chosen"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
