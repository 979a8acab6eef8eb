<?xml version="1.0" encoding="UTF-8"?>
<!-- The menu, by the caller's rights: every user, administrators, global
     administrators; the section landing pages list the rest. It only hides
     what a caller cannot use; each page checks the caller's rights on the
     server. Page names are written in the exact case the server's file names
     use. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:variable name="qm-is-admin" select="/root/Access/IsAdmin = '1' or /root/Access/IsGlobalAdmin = '1'"/>
  <xsl:variable name="qm-is-global" select="/root/Access/IsGlobalAdmin = '1'"/>

  <xsl:template name="qm-nav">
    <xsl:variable name="me" select="/root/Access/UserID"/>
    <nav class="qm-nav" aria-label="[$Main menu$]">
      <h2 id="qm-nav-mine">[$My mail$]</h2>
      <ul aria-labelledby="qm-nav-mine">
        <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">dashboard</xsl:with-param><xsl:with-param name="text">[$Dashboard$]</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">quarantine</xsl:with-param><xsl:with-param name="text">[$Quarantine$]</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">message_log</xsl:with-param><xsl:with-param name="text">[$Message log$]</xsl:with-param></xsl:call-template>
        <!-- The caller's own lists, reports, record and options: with his id. -->
        <xsl:call-template name="qm-nav-link"><xsl:with-param name="view" select="concat('block_and_white_lists&amp;user=', $me)"/><xsl:with-param name="text">[$My block and white lists$]</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">reports&amp;MyAccount=1</xsl:with-param><xsl:with-param name="text">[$My reports$]</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-nav-link"><xsl:with-param name="view" select="concat('myaccount&amp;user=', $me)"/><xsl:with-param name="text">[$My account$]</xsl:with-param></xsl:call-template>
        <xsl:call-template name="qm-nav-link"><xsl:with-param name="view" select="concat('user_settings&amp;user=', $me)"/><xsl:with-param name="text">[$My options$]</xsl:with-param></xsl:call-template>
      </ul>
      <xsl:if test="$qm-is-admin">
        <h2 id="qm-nav-admin">[$Administration$]</h2>
        <ul aria-labelledby="qm-nav-admin">
          <!-- Lists open with "List", or they show nothing. -->
          <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">domain_list&amp;List=1</xsl:with-param><xsl:with-param name="text">[$Domains$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">user_list&amp;List=1&amp;AliasSearch=</xsl:with-param><xsl:with-param name="text">[$Users$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">admin_list&amp;List=1</xsl:with-param><xsl:with-param name="text">[$Administrators$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">setup_landing</xsl:with-param><xsl:with-param name="text">[$Setup$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">security_landing</xsl:with-param><xsl:with-param name="text">[$Security$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">message_queue_landing</xsl:with-param><xsl:with-param name="text">[$Message queues$]</xsl:with-param></xsl:call-template>
          <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">reports_landing</xsl:with-param><xsl:with-param name="text">[$Reports$]</xsl:with-param></xsl:call-template>
          <xsl:if test="$qm-is-global">
            <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">logs_landing</xsl:with-param><xsl:with-param name="text">[$Logs$]</xsl:with-param></xsl:call-template>
          </xsl:if>
        </ul>
      </xsl:if>
      <ul class="qm-nav-about">
        <xsl:call-template name="qm-nav-link"><xsl:with-param name="view">about</xsl:with-param><xsl:with-param name="text">[$About$]</xsl:with-param></xsl:call-template>
      </ul>
    </nav>
  </xsl:template>

  <!-- One menu entry; it opens in the main frame's work area. -->
  <xsl:template name="qm-nav-link">
    <xsl:param name="view"/>
    <xsl:param name="text"/>
    <li><a href="Quillmere.dll?view={$view}" target="rightpane"><xsl:copy-of select="$text"/></a></li>
  </xsl:template>
</xsl:stylesheet>
