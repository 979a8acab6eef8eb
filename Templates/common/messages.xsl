<?xml version="1.0" encoding="UTF-8"?>
<!-- Messages: an Error element or the Error attribute of Results from the
     server, shown in the message area that site.js also writes to. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template name="qm-messages">
    <div id="qm-messages" class="qm-messages" role="alert">
      <xsl:for-each select="/root/Error[normalize-space(.) != ''] | /root/Results[@Error != '']/@Error">
        <p class="qm-message qm-message-error"><xsl:value-of select="."/></p>
      </xsl:for-each>
    </div>
  </xsl:template>

  <!-- A short message of the page itself: kind "error" or "info". -->
  <xsl:template name="qm-message">
    <xsl:param name="kind">info</xsl:param>
    <xsl:param name="text"/>
    <p class="qm-message qm-message-{$kind}">
      <xsl:if test="$kind = 'error'"><xsl:attribute name="role">alert</xsl:attribute></xsl:if>
      <xsl:if test="$kind != 'error'"><xsl:attribute name="role">status</xsl:attribute></xsl:if>
      <xsl:copy-of select="$text"/>
    </p>
  </xsl:template>
</xsl:stylesheet>
