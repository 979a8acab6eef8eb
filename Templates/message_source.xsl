<?xml version="1.0" encoding="UTF-8"?>
<!-- A stored message as text (its first 64 KB), or the session transcripts
     kept with it, one line per row, marked by direction. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="id" select="number(/root/Document/URLPARAMETERS/ID)"/>
  <xsl:variable name="transcript" select="boolean(/root/Document/URLPARAMETERS/TRANSCRIPT)"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">
        <xsl:choose>
          <xsl:when test="$transcript">[$Session transcript$]</xsl:when>
          <xsl:otherwise>[$Message source$]</xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <!-- Links to the message's other pages, only to what is kept: the
         stored message (its source, its download), the transcripts. -->
    <xsl:if test="$id = $id">
      <p class="qm-actions" id="qm-message-links">
        <a class="qm-button" id="qm-message-view-link" href="Quillmere.dll?view=view_message&amp;id={$id}">[$Message$]</a>
        <xsl:if test="$transcript and BodyKept = '1'">
          <a class="qm-button" id="qm-message-source-link" href="Quillmere.dll?view=message_source&amp;id={$id}">[$Message source$]</a>
        </xsl:if>
        <xsl:if test="not($transcript) and TranscriptKept = '1'">
          <a class="qm-button" id="qm-message-transcript-link" href="Quillmere.dll?view=message_source&amp;id={$id}&amp;transcript=1">[$Session transcript$]</a>
        </xsl:if>
        <xsl:if test="BodyKept = '1'">
          <a class="qm-button" id="qm-message-download-link" href="Quillmere.dll?view=message_download&amp;id={$id}">[$Download message$]</a>
        </xsl:if>
      </p>
    </xsl:if>
    <xsl:if test="Data">
      <pre id="qm-message-source" class="qm-message-source"><xsl:value-of select="Data"/></pre>
    </xsl:if>
    <xsl:if test="Line">
      <table class="qm-table" id="qm-transcript">
        <caption>[$Session transcript$]</caption>
        <thead>
          <tr><th scope="col">[$Time$]</th><th scope="col">[$Direction$]</th><th scope="col">[$Line$]</th></tr>
        </thead>
        <tbody>
          <xsl:for-each select="Line">
            <tr>
              <xsl:attribute name="class">
                <xsl:text>qm-line</xsl:text>
                <xsl:if test="@in"> qm-line-in</xsl:if>
                <xsl:if test="@out"> qm-line-out</xsl:if>
                <xsl:if test="@info"> qm-line-info</xsl:if>
                <xsl:if test="@alert"> qm-line-alert</xsl:if>
                <xsl:if test="@rule"> qm-line-rule</xsl:if>
              </xsl:attribute>
              <!-- The time without the colon and blank that end it in the stored line. -->
              <td>
                <xsl:variable name="time" select="normalize-space(Time)"/>
                <xsl:choose>
                  <xsl:when test="substring($time, string-length($time)) = ':'"><xsl:value-of select="substring($time, 1, string-length($time) - 1)"/></xsl:when>
                  <xsl:otherwise><xsl:value-of select="$time"/></xsl:otherwise>
                </xsl:choose>
              </td>
              <td>
                <xsl:choose>
                  <xsl:when test="@in">[$Received$]</xsl:when>
                  <xsl:when test="@out">[$Sent$]</xsl:when>
                  <xsl:when test="@info">[$Information$]</xsl:when>
                  <xsl:when test="@alert">[$Alert$]</xsl:when>
                  <xsl:when test="@rule">[$Rule$]</xsl:when>
                </xsl:choose>
              </td>
              <td><code><xsl:value-of select="Data"/></code></td>
            </tr>
          </xsl:for-each>
        </tbody>
      </table>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
