<?xml version="1.0" encoding="UTF-8"?>
<!-- The page a quarantine report's link opens, without a log-on. Opening the
     link only shows what it will do; the button posts the same link, which
     acts. Then the outcome. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-logged-on" select="false()"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Quarantine report$]</xsl:with-param>
      <xsl:with-param name="shape">single</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- Error here is a flag: the outcome is the Message. -->
  <xsl:template name="qm-messages">
    <div id="qm-messages" class="qm-messages">
      <xsl:if test="normalize-space(/root/Message) != ''">
        <xsl:call-template name="qm-message">
          <xsl:with-param name="kind">
            <xsl:choose>
              <xsl:when test="/root/Error = '1'">error</xsl:when>
              <xsl:otherwise>info</xsl:otherwise>
            </xsl:choose>
          </xsl:with-param>
          <xsl:with-param name="text"><xsl:value-of select="/root/Message"/></xsl:with-param>
        </xsl:call-template>
      </xsl:if>
    </div>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:for-each select="Pending">
      <xsl:variable name="action" select="@action"/>
      <form id="qm-quarantine-action" class="qm-form" method="post"
            action="Quillmere.dll?view=quarantine_manager&amp;msgid={MsgId}&amp;userid={UserId}&amp;guid={Guid}&amp;action={$action}">
        <p id="qm-pending-action">
          <xsl:choose>
            <xsl:when test="$action = 'release'">[$Release this message from your quarantine?$]</xsl:when>
            <xsl:when test="$action = 'exempt'">[$Always accept mail from this sender and release this message?$]</xsl:when>
            <xsl:when test="$action = 'block'">[$Block this sender and delete this message?$]</xsl:when>
            <xsl:when test="$action = 'delete'">[$Delete this message from your quarantine?$]</xsl:when>
            <xsl:when test="$action = 'deleteall'">[$Delete every message of your quarantine that the report listed?$]</xsl:when>
            <xsl:otherwise>[$This link does nothing.$]</xsl:otherwise>
          </xsl:choose>
        </p>
        <xsl:if test="Sender or Subject">
          <dl class="qm-facts">
            <dt>[$From$]</dt>
            <dd id="qm-pending-sender"><xsl:value-of select="Sender"/></dd>
            <dt>[$Subject$]</dt>
            <dd id="qm-pending-subject"><xsl:value-of select="Subject"/></dd>
          </dl>
        </xsl:if>
        <p class="qm-actions">
          <!-- A form field, so that the post has a body (and a length). -->
          <input type="hidden" name="confirm" value="1"/>
          <button type="submit" class="qm-button">[$Confirm$]</button>
        </p>
      </form>
    </xsl:for-each>
    <p><a href="Quillmere.dll?view=login">[$Sign in to manage your quarantine$]</a></p>
  </xsl:template>
</xsl:stylesheet>
