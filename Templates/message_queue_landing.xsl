<?xml version="1.0" encoding="UTF-8"?>
<!-- Landing page of the section "Message queues": its pages by the caller's
     rights, each with what it is for. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/landing.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Message queues$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-landing-list">
      <xsl:with-param name="pages">
        <page view="message_log" level="admin" text="[$Message log$]" about="[$Every message received and sent, with what became of it.$]"/>
        <page view="admin_quarantine" level="admin" text="[$Administrators' quarantine$]" about="[$Messages held for an administrator, such as those with a virus.$]"/>
        <page view="remote_message_queue" level="admin" text="[$Remote delivery queue$]" about="[$Messages waiting to go out to other servers.$]"/>
        <page view="holding_queue" level="admin" text="[$Holding queue$]" about="[$Messages held back before delivery.$]"/>
        <page view="bad_message_queue" level="admin" text="[$Bad message queue$]" about="[$Messages that could not be read or delivered.$]"/>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
