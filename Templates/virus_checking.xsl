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
    <!-- Scanning that cannot work holds back the mail of every domain whose
         rule is on: said before anyone switches a rule on. -->
    <xsl:for-each select="VirusScanner[@works = '0']">
      <div class="qm-message qm-message-error" id="qm-scanning-broken" role="status">
        <p>
          <xsl:choose>
            <xsl:when test="@problem = 'none-loaded'">[$Virus scanning cannot work: no antivirus engine is loaded.$]</xsl:when>
            <xsl:otherwise>[$Virus scanning cannot work: the antivirus engine cannot scan (its scanner is not running, or it has no signatures).$]</xsl:otherwise>
          </xsl:choose>
        </p>
        <p>[$While the Anti-Virus rule is on, every message is refused for now ("421 Please try again later") until scanning works.$]</p>
      </div>
    </xsl:for-each>
    <!-- The scanning switch is drawn with its note (below); an engine
         without its plug-in is not offered. -->
    <xsl:call-template name="qm-settings-page">
      <xsl:with-param name="reshow">1</xsl:with-param>
      <xsl:with-param name="skip">
        <xsl:text>,Enable,</xsl:text>
        <xsl:for-each select="VirusEngines/Engine[@installed != '1']"><xsl:value-of select="concat(@setting, ',')"/></xsl:for-each>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- The scanning switch first, with its note while the rule is off. -->
  <xsl:template match="Settings[@type = 'VirusScanning']" mode="qm-section-start">
    <xsl:for-each select="Setting[Name = 'Enable']">
      <xsl:call-template name="qm-setting-field"/>
    </xsl:for-each>
  </xsl:template>

  <!-- The Anti-Virus rule's state in the words of scanning. -->
  <xsl:template match="RuleState[@editor = '19']" mode="qm-rule-off">
    <div class="qm-message qm-message-error" id="qm-antivirus-off" role="status">
      <p>[$Virus scanning is off: the Anti-Virus rule is switched off.$]</p>
      <xsl:call-template name="qm-rule-switch-on">
        <xsl:with-param name="id">qm-antivirus-rule</xsl:with-param>
        <xsl:with-param name="label">[$Switch the Anti-Virus rule on in the rules list$]</xsl:with-param>
      </xsl:call-template>
    </div>
  </xsl:template>

  <xsl:template match="RuleState[@editor = '19']" mode="qm-rule-governed">
    <p class="qm-note" id="qm-scanning-governed">[$The Anti-Virus rule decides: while it is off, no message is scanned, whether this box is ticked or not. A save that changes this page writes the rule again from it: with the box ticked, that switches the rule on.$]</p>
  </xsl:template>

  <!-- The engines not installed, by name, after those offered. -->
  <xsl:template match="Settings[@type = 'VirusPlugins']" mode="qm-section-end">
    <xsl:variable name="missing" select="/root/VirusEngines/Engine[@installed != '1']"/>
    <xsl:if test="$missing">
      <p class="qm-note" id="qm-engines-missing">
        <xsl:text>[$Not installed, so not offered:$] </xsl:text>
        <xsl:for-each select="$missing">
          <xsl:if test="position() &gt; 1">, </xsl:if>
          <xsl:value-of select="."/>
        </xsl:for-each>
        <xsl:if test="not(/root/VirusEngines/Engine[@installed = '1'])">
          <xsl:text> [$No engine is installed: no message can be scanned for viruses.$]</xsl:text>
        </xsl:if>
      </p>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
