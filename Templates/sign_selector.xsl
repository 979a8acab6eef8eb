<?xml version="1.0" encoding="UTF-8"?>
<!-- A new selector: its name; the key pair is made by the gateway. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$New selector$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js spam_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="domain" select="string(/root/Document/URLPARAMETERS/DOMAIN)"/>
    <form class="qm-form" id="qm-new-selector" data-qm-fields="1" data-view="sign_selector"
          data-query="domain={$domain}" data-done="[$Selector created.$]"
          data-next="Quillmere.dll?view=sign_messages&amp;domain={$domain}">
      <div class="qm-field">
        <label for="qm-selector-name">[$New selector$]</label>
        <input type="text" id="qm-selector-name" name="val" data-qm-field="1" required="required"/>
      </div>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Create$]</button>
      </div>
    </form>
  </xsl:template>
</xsl:stylesheet>
