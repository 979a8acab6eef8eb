<?xml version="1.0" encoding="UTF-8"?>
<!-- Sender certification (VBR): the certifiers trusted and whether certified mail skips the spam checks,
     and what its rule's state in the rules list does to that. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Certification$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js spam_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-settings-page"/>
  </xsl:template>

  <!-- The certification rule works where certified mail gets a score, or a
       check that ends in an error its answer; where certified mail skips
       the spam checks, the spam rules carry that choice themselves. -->
  <xsl:variable name="qm-vbr" select="/root/Settings[@type = 'VBR' and string(@domain) = $qm-settings-domain]/Setting"/>
  <xsl:variable name="qm-vbr-scores" select="string($qm-vbr[Name = 'OnCertifiedAction']/Value) = '1'"/>
  <xsl:variable name="qm-vbr-answers" select="not($qm-vbr-scores) and string($qm-vbr[Name = 'OnError']/Value) != '' and string($qm-vbr[Name = 'OnError']/Value) != '0'"/>

  <xsl:template match="RuleState[@editor = '26']" mode="qm-rule-off">
    <xsl:choose>
      <xsl:when test="$qm-vbr-scores">
        <xsl:call-template name="qm-rule-off-notice"/>
      </xsl:when>
      <xsl:when test="$qm-vbr-answers">
        <div class="qm-message qm-message-error" id="qm-rule-off-26" role="status">
          <p>[$Message certification: the rule is switched off in the rules list, so a check that ends in an error is not answered as this page says; certified mail still skips the spam checks.$]</p>
          <xsl:call-template name="qm-rule-switch-on">
            <xsl:with-param name="id">qm-rule-link-26</xsl:with-param>
            <xsl:with-param name="label">[$Switch it on in the rules list$]</xsl:with-param>
          </xsl:call-template>
        </div>
      </xsl:when>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="RuleState[@editor = '26']" mode="qm-rule-on">
    <xsl:if test="$qm-vbr-scores or $qm-vbr-answers">
      <xsl:call-template name="qm-rule-on-notice"/>
    </xsl:if>
  </xsl:template>

  <!-- Only where the rule does the work does the box wait for it. -->
  <xsl:template match="RuleState[@editor = '26']" mode="qm-rule-governed">
    <xsl:param name="setting"/>
    <xsl:if test="$qm-vbr-scores">
      <xsl:call-template name="qm-rule-governed-note">
        <xsl:with-param name="setting" select="$setting"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
