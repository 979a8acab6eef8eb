<?xml version="1.0" encoding="UTF-8"?>
<!-- The domain's spam-daemon check, the global daemon options, and a test of a daemon at a host and port. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Spam daemon$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js spam_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-settings-page"/>
    <xsl:if test="/root/Access/IsGlobalAdmin = '1'">
      <h2>[$Test a spam daemon$]</h2>
      <form class="qm-form" id="qm-spamd-test">
        <div class="qm-field">
          <label for="qm-spamd-host">[$Host$]</label>
          <input type="text" id="qm-spamd-host" name="Host" value="127.0.0.1" data-qm-query="1"/>
        </div>
        <div class="qm-field">
          <label for="qm-spamd-port">[$Port$]</label>
          <input type="text" id="qm-spamd-port" name="Port" value="{/root/Settings[@type='SpamDConfig']/Setting[Name='Port']/Value}" data-qm-query="1"/>
        </div>
        <div class="qm-actions">
          <button type="button" class="qm-button" id="qm-spamd-test-button" data-qm-post="Test" data-view="spamd"
                  data-done="[$The spam daemon answered.$]">[$Test$]</button>
        </div>
      </form>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
