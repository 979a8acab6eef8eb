<?xml version="1.0" encoding="UTF-8"?>
<!-- One DNS blocklist host; a new one without an id. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$DNS block list host$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js spam_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="host" select="/root/DNSBlocklist"/>
    <form class="qm-form" id="qm-host-form" data-qm-fields="1" data-view="dnsbl_host" data-done="[$Settings saved.$]"
          data-next="Quillmere.dll?view=dnsbl&amp;List=1">
      <xsl:if test="$host/@id != '0'">
        <xsl:attribute name="data-query">id=<xsl:value-of select="$host/@id"/></xsl:attribute>
      </xsl:if>
      <div class="qm-field">
        <label for="qm-host-enabled">[$Enabled$]</label>
        <select id="qm-host-enabled" name="Enabled" data-qm-field="1">
          <option value="1"><xsl:if test="$host/@isenabled = '1'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$Yes$]</option>
          <option value="0"><xsl:if test="$host/@isenabled = '0'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$No$]</option>
        </select>
      </div>
      <div class="qm-field">
        <label for="qm-host-host">[$Host$]</label>
        <input type="text" id="qm-host-host" name="Host" value="{$host/Host}" data-qm-field="1"/>
      </div>
      <div class="qm-field">
        <label for="qm-host-message">[$Message$]</label>
        <input type="text" id="qm-host-message" name="Message" value="{$host/Message}" data-qm-field="1"/>
      </div>
      <div class="qm-actions"><button type="submit" class="qm-button">[$Save$]</button></div>
    </form>
  </xsl:template>
</xsl:stylesheet>
