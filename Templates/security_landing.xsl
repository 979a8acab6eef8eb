<?xml version="1.0" encoding="UTF-8"?>
<!-- Landing page of the section "Security": its pages by the caller's rights. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/landing.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Security$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <ul class="qm-landing" id="qm-landing">
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">block_and_white_lists</xsl:with-param><xsl:with-param name="level">admin</xsl:with-param><xsl:with-param name="text">[$Block and white lists$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">dnsbl</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$DNS blocklists$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">uribl</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$URI blocklists$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">blocklist_actions</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Blocklist actions$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">spf</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$SPF$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">senderid</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Sender ID$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">dk_dkim</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$DomainKeys and DKIM$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">vbr</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Vouch by reference$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">batv</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$BATV$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">callback_verification</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Call-back verification$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">reverse_lookups</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Reverse look-ups$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">greylisting</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Greylisting$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">tarpitting</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Tarpitting$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">bandwidth_throttling</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Bandwidth throttling$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">relay_control</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Relay control$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">smtp_authentication</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$SMTP authentication$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">ip_shielding</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$IP shield$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">dynamic_screening</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Dynamic screening$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">virus_checking</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Virus checking$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">outbreak_protection</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Outbreak protection$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">attachment_filtering</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Attachment filtering$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">content_filter_list</xsl:with-param><xsl:with-param name="level">admin</xsl:with-param><xsl:with-param name="text">[$Content filters$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">spam_scoring</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Spam scoring$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">spamd</xsl:with-param><xsl:with-param name="level">global</xsl:with-param><xsl:with-param name="text">[$Spam daemon$]</xsl:with-param></xsl:call-template>
    </ul>
  </xsl:template>
</xsl:stylesheet>
