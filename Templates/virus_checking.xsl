<?xml version="1.0" encoding="UTF-8"?>
<!-- Virus checking; the antivirus engines are switched globally. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Virus checking$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <!-- The rules list can switch scanning off whatever the settings say. -->
    <xsl:for-each select="AntiVirusRule[@enabled = '0']">
      <div class="qm-message qm-message-error" id="qm-antivirus-off" role="status">
        <p>[$Virus scanning is off: the Anti-Virus rule is switched off.$]</p>
        <xsl:choose>
          <xsl:when test="/root/Access/IsGlobalAdmin = '1'">
            <p><a id="qm-antivirus-rule" href="Quillmere.dll?view=rules_list#qm-rule-{@id}">[$Switch the Anti-Virus rule on in the rules list$]</a></p>
          </xsl:when>
          <xsl:otherwise>
            <p>[$A global administrator can switch it on in the rules list.$]</p>
          </xsl:otherwise>
        </xsl:choose>
      </div>
    </xsl:for-each>
    <xsl:call-template name="qm-settings-page"/>
  </xsl:template>
</xsl:stylesheet>
