<?xml version="1.0" encoding="UTF-8"?>
<!-- One stored message: its header fields, its attachments and its body.
     The body is mail from outside: it is shown only as the text of a
     sandboxed frame's page, which runs no scripts, has no origin of its own
     and sends no forms, and whose own policy loads nothing but inline styles
     and, when asked for, images. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="id" select="number(/root/Document/URLPARAMETERS/ID)"/>
  <xsl:variable name="images" select="boolean(/root/Document/URLPARAMETERS/SHOWEXTERNALIMAGES)"/>
  <xsl:variable name="image-sources">
    <xsl:text>data:</xsl:text>
    <xsl:if test="$images"> http: https:</xsl:if>
  </xsl:variable>

  <!-- A frame's document takes this page's policy as well as its own, so
       this page allows the mail's inline styles and, when asked for, outside
       images; scripts stay this server's own. -->
  <xsl:variable name="qm-csp">default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' <xsl:value-of select="$image-sources"/>; connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'</xsl:variable>
  <!-- The body's own policy can only narrow that. -->
  <xsl:variable name="body-csp">default-src 'none'; style-src 'unsafe-inline'; img-src <xsl:value-of select="$image-sources"/></xsl:variable>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Message$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <!-- Links only to what is kept: the stored message, the transcripts. -->
    <xsl:if test="$id = $id and (BodyKept = '1' or TranscriptKept = '1')">
      <p class="qm-actions" id="qm-message-links">
        <xsl:if test="BodyKept = '1'">
          <a class="qm-button" id="qm-message-source-link" href="Quillmere.dll?view=message_source&amp;id={$id}">[$Message source$]</a>
        </xsl:if>
        <xsl:if test="TranscriptKept = '1'">
          <a class="qm-button" id="qm-message-transcript-link" href="Quillmere.dll?view=message_source&amp;id={$id}&amp;transcript=1">[$Session transcript$]</a>
        </xsl:if>
        <xsl:if test="BodyKept = '1'">
          <a class="qm-button" id="qm-message-download-link" href="Quillmere.dll?view=message_download&amp;id={$id}">[$Download message$]</a>
        </xsl:if>
      </p>
    </xsl:if>
    <xsl:if test="Released">
      <div id="qm-release-result">
        <xsl:choose>
          <xsl:when test="Released = '1'">
            <xsl:call-template name="qm-message"><xsl:with-param name="text">[$The message was released.$]</xsl:with-param></xsl:call-template>
          </xsl:when>
          <xsl:otherwise>
            <xsl:call-template name="qm-message">
              <xsl:with-param name="kind">error</xsl:with-param>
              <xsl:with-param name="text">
                <xsl:choose>
                  <xsl:when test="NotReleased">[$The message was not released$]: <xsl:value-of select="NotReleased"/>.</xsl:when>
                  <xsl:otherwise>[$The message was not released: it is no longer held.$]</xsl:otherwise>
                </xsl:choose>
              </xsl:with-param>
            </xsl:call-template>
          </xsl:otherwise>
        </xsl:choose>
      </div>
    </xsl:if>
    <xsl:if test="MessageState">
      <p id="qm-message-state">[$State$]: <span class="qm-message-state-text"><xsl:value-of select="MessageState"/></span>
        <xsl:if test="MessageState/@quarantine != ''">
          <xsl:text> </xsl:text><span class="qm-message-quarantine">(<xsl:value-of select="MessageState/@quarantine"/>)</span>
        </xsl:if>
      </p>
      <!-- A form, so that the release needs no script and keeps the token out of the address. -->
      <xsl:if test="MayRelease = '1' and $id = $id">
        <form id="qm-release-form" class="qm-actions" method="post" action="Quillmere.dll?view=view_message&amp;id={$id}&amp;Action=Release">
          <xsl:call-template name="qm-token-field"/>
          <button type="submit" class="qm-button">[$Release$]</button>
        </form>
      </xsl:if>
    </xsl:if>
    <xsl:if test="Headers">
      <table class="qm-table" id="qm-mail-headers">
        <caption>[$Header fields$]</caption>
        <thead>
          <tr><th scope="col">[$Name$]</th><th scope="col">[$Value$]</th></tr>
        </thead>
        <tbody>
          <xsl:for-each select="Headers/Header">
            <tr><th scope="row"><xsl:value-of select="Name"/></th><td><xsl:value-of select="Value"/></td></tr>
          </xsl:for-each>
        </tbody>
      </table>
    </xsl:if>
    <xsl:if test="Attachments/Attachment">
      <table class="qm-table" id="qm-mail-attachments">
        <caption>[$Attachments$]</caption>
        <thead>
          <tr><th scope="col">[$Name$]</th><th scope="col">[$Type$]</th><th scope="col">[$Size$]</th></tr>
        </thead>
        <tbody>
          <xsl:for-each select="Attachments/Attachment">
            <tr><td><xsl:value-of select="Name"/></td><td><xsl:value-of select="Type"/></td><td><xsl:value-of select="@size"/></td></tr>
          </xsl:for-each>
        </tbody>
      </table>
    </xsl:if>
    <xsl:if test="BlockedExternalImages = 'YES' and $id = $id">
      <p class="qm-hint" id="qm-images-blocked">[$Outside images are not shown.$]
        <xsl:text> </xsl:text>
        <a href="Quillmere.dll?view=view_message&amp;id={$id}&amp;ShowExternalImages=1">[$Show outside images$]</a>
      </p>
    </xsl:if>
    <xsl:if test="Body">
      <iframe id="qm-mail-body" class="qm-mail-body" title="[$Message body$]"
              sandbox="allow-popups allow-popups-to-escape-sandbox" referrerpolicy="no-referrer">
        <xsl:attribute name="srcdoc">
          <xsl:value-of select="concat('&lt;!DOCTYPE html&gt;&lt;html&gt;&lt;head&gt;&lt;meta charset=&quot;utf-8&quot;&gt;&lt;meta http-equiv=&quot;Content-Security-Policy&quot; content=&quot;', $body-csp, '&quot;&gt;&lt;meta name=&quot;referrer&quot; content=&quot;no-referrer&quot;&gt;&lt;/head&gt;&lt;body&gt;', Body, '&lt;/body&gt;&lt;/html&gt;')"/>
        </xsl:attribute>
      </iframe>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
