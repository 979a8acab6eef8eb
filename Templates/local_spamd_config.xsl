<?xml version="1.0" encoding="UTF-8"?>
<!-- The spam daemon the gateway runs itself: rule updates, Bayes learning
     and its limits; rules can be updated or learnt at once. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Local spam daemon$]</xsl:with-param>
      <xsl:with-param name="scripts">spam_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:variable name="qm-daemon" select="/root/Settings[@type='SpamDConfig']"/>
  <xsl:variable name="qm-folders" select="/root/Settings[@type='Directories']"/>

  <xsl:template match="root" mode="content">
    <form class="qm-form" id="qm-local-spamd" data-qm-fields="1" data-view="local_spamd_config" data-done="[$Settings saved.$]">
      <fieldset class="qm-fieldset">
        <legend>[$Rule updates$]</legend>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">SAUpdate</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">AutoUpdate</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">UpdateHours</xsl:with-param></xsl:call-template>
      </fieldset>
      <fieldset class="qm-fieldset">
        <legend>[$Bayesian learning$]</legend>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">EnableBayes</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">BayesLearning</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">LearnHours</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">BayesMinHam</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">BayesMinSpam</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">LearnSizeLimit</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">LearnSizeLimitBytes</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">BayesAutoLearn</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">AutoHamScore</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">AutoSpamScore</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">BayesLearnHamOutOnly</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">BayesLearnSpamInOnly</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">BayesExpireTokens</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">MaxBayesTokens</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">SpamLearnAddress</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">HamLearnAddress</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field">
          <xsl:with-param name="name">BayesSpam</xsl:with-param>
          <xsl:with-param name="section" select="$qm-folders"/>
          <xsl:with-param name="type">Directories</xsl:with-param>
        </xsl:call-template>
        <xsl:call-template name="qm-daemon-field">
          <xsl:with-param name="name">BayesHam</xsl:with-param>
          <xsl:with-param name="section" select="$qm-folders"/>
          <xsl:with-param name="type">Directories</xsl:with-param>
        </xsl:call-template>
      </fieldset>
      <fieldset class="qm-fieldset">
        <legend>[$Limits$]</legend>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">MaxThreads</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-daemon-field"><xsl:with-param name="name">MaxChildren</xsl:with-param></xsl:call-template>
      </fieldset>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
        <button type="button" class="qm-button" id="qm-update-now" data-qm-post="UpdateNow" data-view="local_spamd_config"
                data-done="[$The rule update has started.$]">[$Update now$]</button>
        <button type="button" class="qm-button" id="qm-learn-now" data-qm-post="LearnNow" data-view="local_spamd_config"
                data-done="[$Learning has started.$]">[$Learn now$]</button>
      </div>
    </form>
  </xsl:template>

  <!-- A daemon setting as its described field, posted by its name; the
       page reads every field, so one without a row is posted empty. -->
  <xsl:template name="qm-daemon-field">
    <xsl:param name="name"/>
    <xsl:param name="section" select="$qm-daemon"/>
    <xsl:param name="type">SpamDConfig</xsl:param>
    <xsl:variable name="missing">
      <Settings type="{$type}"><Setting><Name><xsl:value-of select="$name"/></Name><Value/></Setting></Settings>
    </xsl:variable>
    <xsl:for-each select="$section/Setting[Name = $name] | exsl:node-set($missing)/Settings/Setting[not($section/Setting[Name = $name])]">
      <xsl:call-template name="qm-setting-field">
        <xsl:with-param name="post">field</xsl:with-param>
        <xsl:with-param name="id" select="concat('qm-daemon-', $name)"/>
      </xsl:call-template>
    </xsl:for-each>
  </xsl:template>
</xsl:stylesheet>
