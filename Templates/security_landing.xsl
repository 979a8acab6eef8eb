<?xml version="1.0" encoding="UTF-8"?>
<!-- Landing page of the section "Security": its pages by the caller's
     rights, each with what it is for. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/landing.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Security$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-landing-list">
      <xsl:with-param name="pages">
        <page view="block_and_white_lists" level="admin" text="[$Block and white lists$]" about="[$Senders, hosts and addresses always refused or always let through.$]"/>
        <page view="dnsbl" level="admin" text="[$DNS block lists$]" about="[$Refuse mail from hosts that block lists name.$]"/>
        <page view="uribl" level="admin" text="[$URI block lists$]" about="[$Catch mail that links to sites that block lists name.$]"/>
        <page view="blocklist_actions" level="admin" text="[$Block list actions$]" about="[$What happens to mail that matches the block list.$]"/>
        <page view="spf" level="admin" text="[$SPF$]" about="[$Check that a sender's domain allows the sending host.$]"/>
        <page view="senderid" level="admin" text="[$Sender ID$]" about="[$Check the sender named in the headers against the sending host.$]"/>
        <page view="dk_dkim" level="admin" text="[$DomainKeys and DKIM$]" about="[$Check the signatures of incoming mail.$]"/>
        <page view="vbr" level="admin" text="[$Vouch by reference$]" about="[$Trust mail that a certification service vouches for.$]"/>
        <page view="batv" level="global" text="[$BATV$]" about="[$Tag the return addresses of outgoing mail and refuse bounces without a tag.$]"/>
        <page view="callback_verification" level="admin" text="[$Call-back verification$]" about="[$Ask the sender's server whether the sender exists.$]"/>
        <page view="reverse_lookups" level="global" text="[$Reverse look-ups$]" about="[$Check the names of connecting hosts.$]"/>
        <page view="greylisting" level="admin" text="[$Greylisting$]" about="[$Delay mail from unknown senders until they try again.$]"/>
        <page view="tarpitting" level="admin" text="[$Tarpitting$]" about="[$Slow down senders that try many wrong recipients.$]"/>
        <page view="bandwidth_throttling" level="admin" text="[$Bandwidth throttling$]" about="[$Limit how fast mail is received.$]"/>
        <page view="relay_control" level="global" text="[$Relay control$]" about="[$Who may send mail through this server to other servers.$]"/>
        <page view="smtp_authentication" level="admin" text="[$SMTP authentication$]" about="[$How senders log on before they send mail.$]"/>
        <page view="ip_shielding" level="global" text="[$IP shield$]" about="[$Accept mail for a domain only from the hosts named for it.$]"/>
        <page view="dynamic_screening" level="global" text="[$Dynamic screening$]" about="[$Block hosts that misbehave, for a while.$]"/>
        <page view="virus_checking" level="admin" text="[$Virus checking$]" about="[$Scan mail for viruses, and what happens to an infected message.$]"/>
        <page view="outbreak_protection" level="admin" text="[$Outbreak protection$]" about="[$Hold mail of new outbreaks before virus signatures know them.$]"/>
        <page view="attachment_filtering" level="admin" text="[$Attachment filtering$]" about="[$Block or quarantine attachments by their names.$]"/>
        <page view="content_filter_list" level="admin" text="[$Content filters$]" about="[$Rules that act on what a message holds.$]"/>
        <page view="spam_scoring" level="admin" text="[$Spam scoring$]" about="[$The scores above which mail counts as spam.$]"/>
        <page view="spamd" level="admin" text="[$Spam daemon$]" about="[$The spam daemon that scores each message.$]"/>
        <page view="local_spamd_config" level="global" text="[$Local spam daemon$]" about="[$The rules of the spam daemon that runs on this server.$]"/>
        <page view="rules_list" level="global" text="[$Rules$]" about="[$Every screening rule in its order, switched on or off.$]"/>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
