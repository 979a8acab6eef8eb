<?xml version="1.0" encoding="UTF-8"?>
<!-- The frame of a message list: the filter form, the actions and the place
     the rows go. message_log.js asks the row page (data-rows) for every page
     of rows and every action; the opening query passes on to it. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">

  <!-- actions: names separated by blanks; bulk: the same for the filter. -->
  <xsl:template name="qm-msg-frame">
    <xsl:param name="rows"/>
    <xsl:param name="actions"/>
    <xsl:param name="bulk"/>
    <xsl:param name="stateFilter" select="false()"/>
    <xsl:variable name="query" select="/root/Document/URLPARAMETERS"/>
    <xsl:variable name="user">
      <xsl:choose>
        <xsl:when test="$query/USER != ''"><xsl:value-of select="$query/USER"/></xsl:when>
        <xsl:when test="/root/Access/IsAdmin != '1'"><xsl:value-of select="/root/Access/UserID"/></xsl:when>
      </xsl:choose>
    </xsl:variable>
    <!-- A user without a scope in the address lists his own mail. -->
    <div id="qm-msg-frame" data-rows="{$rows}" data-user="{$user}" data-none="[$Select at least one message.$]">
      <xsl:if test="/root/Access/IsAdmin != '1' and string($query/USER) = '' and string($query/DOMAIN) = ''">
        <xsl:attribute name="data-own-user"><xsl:value-of select="/root/Access/UserID"/></xsl:attribute>
      </xsl:if>
      <form id="qm-msg-filter" class="qm-form qm-msg-filter" action="Quillmere.dll?view={$rows}" method="get">
        <fieldset>
          <legend>[$Direction$]</legend>
          <select id="f-msgtype" name="msgtype" aria-label="[$Direction$]">
            <option value="">[$Any$]</option>
            <option value="1">[$Inbound$]</option>
            <option value="2">[$Outbound$]</option>
          </select>
        </fieldset>
        <fieldset>
          <legend>[$Search in$]</legend>
          <select id="f-header" name="header" aria-label="[$Search in$]">
            <option value="search_to">[$Recipient$] [$is$]</option>
            <option value="search_to1">[$Recipient$] [$contains$]</option>
            <option value="search_to2">[$Recipient$] [$mailbox is$]</option>
            <option value="search_to3">[$Recipient$] [$domain is$]</option>
            <option value="search_from">[$From$] [$is$]</option>
            <option value="search_from1">[$From$] [$contains$]</option>
            <option value="search_from2">[$From$] [$mailbox is$]</option>
            <option value="search_from3">[$From$] [$domain is$]</option>
            <option value="search_from4">[$Client address$] [$is$]</option>
            <option value="search_subject1" selected="selected">[$Subject$] [$contains$]</option>
            <option value="search_subject2">[$Subject$] [$starts with$]</option>
            <option value="search_subject3">[$Subject$] [$ends with$]</option>
          </select>
          <label for="f-pattern">[$Search text$]</label>
          <input type="search" id="f-pattern" name="pattern" value=""/>
          <input type="checkbox" id="f-not-header" name="not_header" value="1"/>
          <label for="f-not-header">[$Exclude$]</label>
        </fieldset>
        <xsl:if test="$stateFilter">
          <fieldset>
            <legend>[$State$]</legend>
            <select id="f-state" name="state" aria-label="[$State$]">
              <option value="">[$Any$]</option>
              <option value="junk">[$Junk$]</option>
              <option value="good">[$Good$]</option>
              <xsl:for-each select="/root/MsgStates/State">
                <option value="{@id}"><xsl:value-of select="."/></option>
              </xsl:for-each>
            </select>
            <input type="checkbox" id="f-not-result" name="not_result" value="1"/>
            <label for="f-not-result">[$Exclude$]</label>
          </fieldset>
        </xsl:if>
        <fieldset>
          <legend>[$Reason$]</legend>
          <select id="f-reason" name="reason" aria-label="[$Reason$]">
            <option value="">[$Any$]</option>
            <optgroup label="[$Junk$]">
              <option value="jt:spam">[$Spam$]</option>
              <option value="jt:virus"><xsl:value-of select="/root/MsgReasons/Reason[@id='15']"/></option>
              <option value="jt:spoofing">[$Spoofing$]</option>
              <option value="jt:abuse">[$Abuse$]</option>
              <option value="jt:incomplete"><xsl:value-of select="/root/MsgStates/State[@id='9']"/></option>
              <option value="jt:user">[$User rules$]</option>
            </optgroup>
            <optgroup label="[$Reason$]">
              <xsl:for-each select="/root/MsgReasons/Reason">
                <option value="{@id}"><xsl:value-of select="."/></option>
              </xsl:for-each>
            </optgroup>
          </select>
          <input type="checkbox" id="f-not-reason" name="not_reason" value="1"/>
          <label for="f-not-reason">[$Exclude$]</label>
        </fieldset>
        <fieldset>
          <legend>[$Score$]</legend>
          <select id="f-score" name="score" aria-label="[$Score$]">
            <option value="search_score_all">[$Any$]</option>
            <option value="search_score">[$equal to$]</option>
            <option value="search_score_lt">[$below$]</option>
            <option value="search_score_gt">[$above$]</option>
            <option value="search_score_range">[$between$]</option>
          </select>
          <input type="text" id="f-score-one" name="score_one" value="" inputmode="decimal" size="6" aria-label="[$Score$]"/>
          <label for="f-score-two">[$and$]</label>
          <input type="text" id="f-score-two" name="score_two" value="" inputmode="decimal" size="6"/>
        </fieldset>
        <fieldset>
          <legend>[$Dates$]</legend>
          <select id="f-dates" name="dates" aria-label="[$Dates$]">
            <option value="">[$Any$]</option>
            <option value="14">[$Last 24 hours$]</option>
            <option value="15">[$Last 48 hours$]</option>
            <option value="custom">[$Chosen days$]</option>
          </select>
          <label for="f-first-day">[$First day$]</label>
          <input type="date" id="f-first-day" name="first_day" value=""/>
          <label for="f-last-day">[$Last day$]</label>
          <input type="date" id="f-last-day" name="last_day" value=""/>
        </fieldset>
        <fieldset>
          <legend>[$Virus name$]</legend>
          <input type="text" id="f-virus" name="virus_name" value="" aria-label="[$Virus name$]"/>
        </fieldset>
        <div class="qm-actions">
          <button type="submit" class="qm-button" id="f-apply">[$Apply filter$]</button>
        </div>
      </form>
      <div class="qm-actions qm-msg-actions" role="group" aria-label="[$Actions$]">
        <xsl:call-template name="qm-msg-buttons">
          <xsl:with-param name="list" select="normalize-space($actions)"/>
          <xsl:with-param name="user" select="$user"/>
        </xsl:call-template>
      </div>
      <xsl:if test="normalize-space($bulk) != ''">
        <div class="qm-actions qm-msg-actions" role="group" aria-label="[$Every message of the filter$]">
          <span>[$Every message of the filter$]:</span>
          <xsl:call-template name="qm-msg-buttons">
            <xsl:with-param name="list" select="normalize-space($bulk)"/>
            <xsl:with-param name="bulk" select="true()"/>
            <xsl:with-param name="user" select="$user"/>
          </xsl:call-template>
        </div>
      </xsl:if>
      <div id="qm-msg-result" class="qm-messages" role="status"></div>
      <div id="qm-msg-rows" aria-live="polite"></div>
    </div>
  </xsl:template>

  <xsl:template name="qm-msg-buttons">
    <xsl:param name="list"/>
    <xsl:param name="bulk" select="false()"/>
    <xsl:param name="user"/>
    <xsl:if test="$list != ''">
      <xsl:variable name="name" select="substring-before(concat($list, ' '), ' ')"/>
      <!-- Listing senders needs the user whose lists they go to; the
           quarantine's own actions need its right. -->
      <xsl:variable name="managing" select="$name = 'Release' or $name = 'Delete' or $name = 'DeleteAll' or $name = 'Whitelist' or $name = 'Blacklist'"/>
      <xsl:if test="not(($name = 'Whitelist' or $name = 'Blacklist') and $user = '') and not($managing and /root/ManageQuarantine = '0')">
        <button type="button" class="qm-button" data-action="{$name}">
          <xsl:if test="$bulk"><xsl:attribute name="data-confirm">[$Apply this action to every message of the filter?$]</xsl:attribute></xsl:if>
          <xsl:if test="$name = 'Whitelist' or $name = 'Blacklist'"><xsl:attribute name="data-user"><xsl:value-of select="$user"/></xsl:attribute></xsl:if>
          <xsl:call-template name="qm-msg-action-text"><xsl:with-param name="name" select="$name"/></xsl:call-template>
        </button>
      </xsl:if>
      <xsl:call-template name="qm-msg-buttons">
        <xsl:with-param name="list" select="substring-after($list, ' ')"/>
        <xsl:with-param name="bulk" select="$bulk"/>
        <xsl:with-param name="user" select="$user"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>

  <xsl:template name="qm-msg-action-text">
    <xsl:param name="name"/>
    <xsl:choose>
      <xsl:when test="$name = 'Release'">[$Release$]</xsl:when>
      <xsl:when test="$name = 'Delete' or $name = 'DeleteAll'">[$Delete$]</xsl:when>
      <xsl:when test="$name = 'Whitelist'">[$Always allow$]</xsl:when>
      <xsl:when test="$name = 'Blacklist'">[$Block sender$]</xsl:when>
      <xsl:when test="$name = 'Retry' or $name = 'RetryBad' or $name = 'RetryAll' or $name = 'RetryBadAll'">[$Retry$]</xsl:when>
      <xsl:when test="$name = 'Reprocess' or $name = 'ReprocessAll'">[$Reprocess$]</xsl:when>
      <xsl:when test="$name = 'Fail'">[$Fail with notice$]</xsl:when>
      <xsl:when test="$name = 'FailSilent' or $name = 'FailAll'">[$Fail silently$]</xsl:when>
      <xsl:when test="$name = 'Redeliver'">[$Redeliver$]</xsl:when>
      <xsl:when test="$name = 'MarkAsJunk'">[$Mark as junk$]</xsl:when>
      <xsl:when test="$name = 'MarkAsNotJunk'">[$Mark as not junk$]</xsl:when>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
