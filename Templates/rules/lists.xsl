<?xml version="1.0" encoding="UTF-8"?>
<!-- The block and white list pages' scope: whose list (the query's user or
     domain) and which (white or block; addresses, host names or IPs), kept
     in every address the pages make. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:variable name="qm-bw-query" select="/root/Document/URLPARAMETERS"/>
  <xsl:variable name="qm-bw-owner">
    <xsl:if test="$qm-bw-query/USER != ''">&amp;user=<xsl:value-of select="str:encode-uri($qm-bw-query/USER, true())"/></xsl:if>
    <xsl:if test="$qm-bw-query/DOMAIN != ''">&amp;domain=<xsl:value-of select="str:encode-uri($qm-bw-query/DOMAIN, true())"/></xsl:if>
  </xsl:variable>
  <xsl:variable name="qm-bw-white" select="$qm-bw-query/WHITELIST != '' and $qm-bw-query/WHITELIST != '0'"/>
  <xsl:variable name="qm-bw-kind">
    <xsl:choose>
      <xsl:when test="$qm-bw-query/USER != '' and $qm-bw-query/USER != '0'"></xsl:when>
      <xsl:when test="$qm-bw-query/TYPE = 'Hosts' or $qm-bw-query/TYPE = 'IPs'"><xsl:value-of select="$qm-bw-query/TYPE"/></xsl:when>
    </xsl:choose>
  </xsl:variable>
  <xsl:variable name="qm-bw-scope">
    <xsl:value-of select="$qm-bw-owner"/>
    <xsl:if test="$qm-bw-white">&amp;whitelist=1</xsl:if>
    <xsl:if test="$qm-bw-kind != ''">&amp;type=<xsl:value-of select="$qm-bw-kind"/></xsl:if>
  </xsl:variable>

  <!-- "White list: IP addresses" and the like. -->
  <xsl:template name="qm-bw-title">
    <xsl:choose>
      <xsl:when test="$qm-bw-white">[$White list$]</xsl:when>
      <xsl:otherwise>[$Block list$]</xsl:otherwise>
    </xsl:choose>
    <xsl:text>: </xsl:text>
    <xsl:choose>
      <xsl:when test="$qm-bw-kind = 'Hosts'">[$Host names$]</xsl:when>
      <xsl:when test="$qm-bw-kind = 'IPs'">[$IP addresses$]</xsl:when>
      <xsl:otherwise>[$Addresses$]</xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
