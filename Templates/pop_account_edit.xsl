<?xml version="1.0" encoding="UTF-8"?>
<!-- One external POP3 account: the domain its mail belongs to, server, port,
     TLS and log-on, how often and how long mail is collected and kept, and
     where the recipient and client address are read from; a test of its
     settings. Posted by server_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="server/pieces.xsl"/>

  <xsl:variable name="qm-account" select="/root/POPSource"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$POP3 account$]</xsl:with-param>
      <xsl:with-param name="scripts">server_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template name="qm-number">
    <xsl:param name="id"/>
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:param name="value"/>
    <xsl:call-template name="qm-field">
      <xsl:with-param name="id" select="$id"/>
      <xsl:with-param name="name" select="$name"/>
      <xsl:with-param name="label" select="$label"/>
      <xsl:with-param name="type">number</xsl:with-param>
      <xsl:with-param name="value" select="$value"/>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="a" select="$qm-account"/>
    <xsl:variable name="id"><xsl:if test="$a/@id != '0'"><xsl:value-of select="$a/@id"/></xsl:if></xsl:variable>
    <form id="qm-server-form" class="qm-form" method="post" action="Quillmere.dll?view=pop_account_edit&amp;POSTXML=1"
          data-qm-view="pop_account_edit" data-qm-id="{$id}" data-qm-back="pop_accounts_list" data-saved="[$Settings saved.$]">
      <xsl:call-template name="qm-token-field"/>
      <div class="qm-field">
        <label for="qm-pop-domain">[$Domain$]</label>
        <select id="qm-pop-domain" name="Domain" class="qm-domain-choice" data-selected="{$a/@domainid}"/>
      </div>
      <xsl:call-template name="qm-check">
        <xsl:with-param name="id">qm-pop-disabled</xsl:with-param>
        <xsl:with-param name="name">Disabled</xsl:with-param>
        <xsl:with-param name="label">[$Disabled$]</xsl:with-param>
        <xsl:with-param name="checked" select="number($a/@enabled = '0')"/>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-server-name</xsl:with-param>
        <xsl:with-param name="name">Name</xsl:with-param>
        <xsl:with-param name="label">[$Name$]</xsl:with-param>
        <xsl:with-param name="value" select="$a/Name"/>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-server-host</xsl:with-param>
        <xsl:with-param name="name">Host</xsl:with-param>
        <xsl:with-param name="label">[$Host$]</xsl:with-param>
        <xsl:with-param name="value" select="$a/Host"/>
      </xsl:call-template>
      <xsl:call-template name="qm-number">
        <xsl:with-param name="id">qm-server-port</xsl:with-param>
        <xsl:with-param name="name">Port</xsl:with-param>
        <xsl:with-param name="label">[$Port$]</xsl:with-param>
        <xsl:with-param name="value"><xsl:call-template name="qm-port"><xsl:with-param name="stored" select="$a/@port"/></xsl:call-template></xsl:with-param>
      </xsl:call-template>
      <div class="qm-field">
        <label for="qm-pop-ssl">[$TLS$]</label>
        <select id="qm-pop-ssl" name="SSL">
          <option value="0"><xsl:if test="$a/@ssl = '0'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$Never$]</option>
          <option value="1"><xsl:if test="$a/@ssl = '1'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$When the server offers it$]</option>
          <option value="2"><xsl:if test="$a/@ssl = '2'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$Required$]</option>
          <option value="3"><xsl:if test="$a/@ssl = '3'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$From the start of the connection$]</option>
        </select>
      </div>
      <xsl:call-template name="qm-check">
        <xsl:with-param name="id">qm-pop-apop</xsl:with-param>
        <xsl:with-param name="name">APOP</xsl:with-param>
        <xsl:with-param name="label">[$Log on with APOP only$]</xsl:with-param>
        <xsl:with-param name="checked" select="$a/@apop"/>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-server-logon</xsl:with-param>
        <xsl:with-param name="name">AuthLogon</xsl:with-param>
        <xsl:with-param name="label">[$Log-on name$]</xsl:with-param>
        <xsl:with-param name="value" select="$a/AuthLogon"/>
        <xsl:with-param name="autocomplete">off</xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-server-password</xsl:with-param>
        <xsl:with-param name="name">AuthPassword</xsl:with-param>
        <xsl:with-param name="label">[$Password$]</xsl:with-param>
        <xsl:with-param name="type">password</xsl:with-param>
        <xsl:with-param name="value" select="$a/AuthPassword"/>
        <xsl:with-param name="autocomplete">new-password</xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="qm-number">
        <xsl:with-param name="id">qm-pop-interval</xsl:with-param>
        <xsl:with-param name="name">Interval</xsl:with-param>
        <xsl:with-param name="label">[$Collect every (minutes)$]</xsl:with-param>
        <xsl:with-param name="value" select="$a/@interval"/>
      </xsl:call-template>
      <xsl:call-template name="qm-number">
        <xsl:with-param name="id">qm-pop-timeout</xsl:with-param>
        <xsl:with-param name="name">Timeout</xsl:with-param>
        <xsl:with-param name="label">[$Time-out (seconds)$]</xsl:with-param>
        <xsl:with-param name="value" select="$a/@timeout"/>
      </xsl:call-template>
      <xsl:call-template name="qm-check">
        <xsl:with-param name="id">qm-pop-leave</xsl:with-param>
        <xsl:with-param name="name">LeaveMessages</xsl:with-param>
        <xsl:with-param name="label">[$Leave messages on the server$]</xsl:with-param>
        <xsl:with-param name="checked" select="$a/@leave_messages"/>
      </xsl:call-template>
      <xsl:call-template name="qm-check">
        <xsl:with-param name="id">qm-pop-deletedayscheck</xsl:with-param>
        <xsl:with-param name="name">DeleteDaysCheck</xsl:with-param>
        <xsl:with-param name="label">[$Delete them from the server after some days$]</xsl:with-param>
        <xsl:with-param name="checked" select="number($a/@delete_days != '0')"/>
      </xsl:call-template>
      <xsl:call-template name="qm-number">
        <xsl:with-param name="id">qm-pop-deletedays</xsl:with-param>
        <xsl:with-param name="name">DeleteDays</xsl:with-param>
        <xsl:with-param name="label">[$Days$]</xsl:with-param>
        <xsl:with-param name="value" select="$a/@delete_days"/>
      </xsl:call-template>
      <fieldset>
        <legend>[$Recipients and client address$]</legend>
        <xsl:call-template name="qm-check">
          <xsl:with-param name="id">qm-pop-rcptparse</xsl:with-param>
          <xsl:with-param name="name">RCPTParseReceived</xsl:with-param>
          <xsl:with-param name="label">[$Read the recipient from Received headers$]</xsl:with-param>
          <xsl:with-param name="checked" select="$a/@use_rcpt_received"/>
        </xsl:call-template>
        <xsl:call-template name="qm-number">
          <xsl:with-param name="id">qm-pop-rcptskip</xsl:with-param>
          <xsl:with-param name="name">RCPTSkipReceived</xsl:with-param>
          <xsl:with-param name="label">[$Received headers to skip$]</xsl:with-param>
          <xsl:with-param name="value" select="$a/@rcpt_skip_received"/>
        </xsl:call-template>
        <xsl:call-template name="qm-check">
          <xsl:with-param name="id">qm-pop-ipparse</xsl:with-param>
          <xsl:with-param name="name">IPParseReceived</xsl:with-param>
          <xsl:with-param name="label">[$Read the client address from Received headers$]</xsl:with-param>
          <xsl:with-param name="checked" select="$a/@use_ip_received"/>
        </xsl:call-template>
        <xsl:call-template name="qm-number">
          <xsl:with-param name="id">qm-pop-ipskip</xsl:with-param>
          <xsl:with-param name="name">IPSkipReceived</xsl:with-param>
          <xsl:with-param name="label">[$Received headers to skip$]</xsl:with-param>
          <xsl:with-param name="value" select="$a/@ip_skip_received"/>
        </xsl:call-template>
        <xsl:call-template name="qm-check">
          <xsl:with-param name="id">qm-pop-ipheader-use</xsl:with-param>
          <xsl:with-param name="name">IPParseHeader</xsl:with-param>
          <xsl:with-param name="label">[$Read the client address from this header$]</xsl:with-param>
          <xsl:with-param name="checked" select="$a/@use_ip_header"/>
        </xsl:call-template>
        <xsl:call-template name="qm-field">
          <xsl:with-param name="id">qm-pop-ipheader</xsl:with-param>
          <xsl:with-param name="name">IPHeader</xsl:with-param>
          <xsl:with-param name="label">[$Client address header$]</xsl:with-param>
          <xsl:with-param name="value" select="$a/IPHeader"/>
        </xsl:call-template>
        <div class="qm-field">
          <label for="qm-pop-rcptheaders">[$Recipient headers, one a line$]</label>
          <textarea id="qm-pop-rcptheaders" name="RCPTHeaders" rows="8">
            <xsl:for-each select="$a/RCPTHeader"><xsl:value-of select="."/><xsl:text>&#10;</xsl:text></xsl:for-each>
          </textarea>
        </div>
      </fieldset>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
        <button type="button" class="qm-button" data-qm-action="TestNow">[$Test now$]</button>
      </div>
    </form>
    <xsl:call-template name="qm-test-result"/>
  </xsl:template>
</xsl:stylesheet>
